/*
 * Gives a test program one temporary data folder and reads the core library's journal from it.
 * ensureEnvironment registers a GoogleTest environment. Its SetUp makes the folder and sets the
 * variables that lead there before the first test, and its TearDown shuts the core library down
 * before it deletes the folder. dataFolder and the journal functions use the folder pointer, which
 * is null outside that span, so they must not be called from static initialisers.
 */
#include "ExtraSupport.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "Drovane/Root.h"
#include "ServerTestSupport.h"

namespace ExtraTest {

namespace {

ServerTest::TempDir* folder = nullptr;

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        folder = new ServerTest::TempDir();
        ::setenv("PROGRAMDATA", folder->path().c_str(), 1);
        ::setenv("DROVANE_JOURNAL", (folder->path() + "/journal.jsonl").c_str(), 1);
        // ICU's fall-back goes through the default locale: keep it away from the bundles.
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
    }
    void TearDown() override {
        Drovane::Root::shutdown();
        delete folder;
        folder = nullptr;
    }
};

}  // namespace

bool ensureEnvironment() {
    // Several test files of one executable call this; the static runs the registration once.
    static const bool added = [] {
        ::testing::AddGlobalTestEnvironment(new Environment());
        return true;
    }();
    return added;
}

const std::string& dataFolder() { return folder->path(); }

std::string bundleFolder() { return HELMO_EXTRA_BUNDLES; }

std::vector<nlohmann::json> journal(const std::string& tag) {
    std::vector<nlohmann::json> entries;
    std::ifstream in(folder->path() + "/journal.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        // A line that is still being written does not parse. It is skipped here and found by a
        // later read.
        nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        if (!entry.is_discarded() && entry.value("tag", "") == tag) entries.push_back(entry);
    }
    return entries;
}

size_t journalCount(const std::string& tag) { return journal(tag).size(); }

bool waitForJournal(const std::string& tag, size_t count, int timeoutMs) {
    return ServerTest::waitFor([&] { return journalCount(tag) >= count; }, timeoutMs);
}

}  // namespace ExtraTest
