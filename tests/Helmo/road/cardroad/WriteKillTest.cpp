// A write of charts over charts already on the card and of charts new to it, with the real
// Helmo program and the real card plug-in, killed (SIGKILL) at random points, on each kind
// of card volume: after every kill each chart on the card is whole, either its old copy
// (none for a new chart) or its new one, and once any chart is replaced every other new
// copy is complete too (the renames come only after all copies): in place already for a
// new chart where the card has unnamed files (ext4), else under its temporary name (FAT32
// and exFAT, where every copy is named "_TMP" first).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "CardImage.h"
#include "HelmoProcess.h"
#include "RunningRoot.h"
#include "Sanitized.h"
#include "ServerTestSupport.h"
#include "TestFiles.h"
#include "nlohmann/json.hpp"

namespace fs = std::filesystem;
using TestSupport::chartFile;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

constexpr int FILES = 6;

std::string name(int i) { return "f" + std::to_string(i) + ".korb"; }

class WriteKill : public ::testing::TestWithParam<TestSupport::CardKind> {
protected:
    void SetUp() override {
        // The card's image in memory where there is a memory file system: the flush of a
        // card on the shared build disk would wait for everybody's writes, and the order of
        // the steps, not the disk, is what a kill shows.
        card_ = data_.path() + "/card";
        charts_ = data_.path() + "/charts";
        fs::create_directories(card_);
        const std::string images = fs::is_directory("/dev/shm") ? "/dev/shm" : data_.path();
        image_ = std::make_unique<TestSupport::CardImage>(
            GetParam(), images + "/kill-" + fs::path(data_.path()).filename().string() + ".img", card_);
        if (!image_->reason().empty()) return;
        fs::create_directories(card_ + "/CHARTS");
        // The FUSE drivers copy a few megabytes a second: smaller charts there keep a round
        // short, and a whole write still takes long enough for the kills to land inside.
        const std::size_t FILE_SIZE = GetParam().unnamedFiles ? 3u << 20 : 1u << 20;
        for (int i = 0; i < FILES; ++i) {
            // Every other chart is new to the card.
            olds_.push_back(i % 2 ? std::string() : chartFile(FILE_SIZE, 100 + i));
            news_.push_back(chartFile(FILE_SIZE, 200 + i));
            writeFile(charts_ + "/CHARTS/CC/" + name(i), news_.back());
        }
        data_.write("drives", "2\t" + card_ + "\tmounted\n");
    }

    void TearDown() override {
        if (!image_) return;
        image_->unmount();
        std::error_code ignored;
        fs::remove(image_->image(), ignored);
    }

    // Puts the old charts back and leaves nothing else on the card.
    void resetCard() {
        for (const auto& entry : fs::directory_iterator(card_)) {
            if (entry.path().filename() != "lost+found") fs::remove_all(entry.path());
        }
        fs::create_directories(card_ + "/CHARTS");
        for (int i = 0; i < FILES; ++i) {
            if (!olds_[i].empty()) writeFile(card_ + "/CHARTS/" + name(i), olds_[i]);
        }
    }

    // Starts the program; its web port, 0 when it did not answer.
    unsigned short start(std::unique_ptr<HelmoProcess>& process) {
        ServerTest::storeFreePorts(data_.path(), charts_);
        process = std::make_unique<HelmoProcess>(std::map<std::string, std::string>{
            {"PROGRAMDATA", data_.path()},
            {"VEXA_DRIVE_TABLE", data_.path() + "/drives"},
            {"DROVANE_PLUGIN_PATH", KORDO_PLUGIN}});
        return ServerTest::waitForCardListed(data_.path(), card_);
    }

    std::string writeCommand(unsigned short port, const std::string& code) {
        std::string files;
        for (int i = 0; i < FILES; ++i) {
            files += std::string(i ? "," : "") + R"({"sourceFile":")" + name(i) +
                     R"(","destinationPath":"CHARTS/)" + name(i) + R"("})";
        }
        const std::string body = R"({"device":)" + nlohmann::json(card_).dump() +
                                 R"(,"slot":)" + nlohmann::json(card_).dump() +
                                 R"(,"cartridgeCode":"CC","version":"",)"
                                 R"("needsEject":false,"paths":[],"operationCode":")" + code +
                                 R"(","files":[)" + files + "]}";
        return "POST /dvcmd/program?callback=cb HTTP/1.1\r\n" + ServerTest::ownPage(port) +
               "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

    ServerTest::TempDir data_;
    std::unique_ptr<TestSupport::CardImage> image_;
    std::string card_, charts_;
    std::vector<std::string> olds_, news_;
};

TEST_P(WriteKill, EveryChartIsOldOrNewAndRenamesFollowAllCopies) {
    if (!image_->reason().empty()) GTEST_SKIP() << image_->reason();
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    // How long one whole write takes here, so the kills land inside it. Each round starts
    // the program again, which takes seconds under the sanitizers: fewer rounds there (and
    // eight on the slow FUSE FAT card took a minute on two busy cores).
    const int rounds = TestSupport::SANITIZED ? 3 : 5;
    std::chrono::microseconds whole{0};
    int renamedSome = 0, renamedNone = 0;
    for (int round = 0; round < rounds; ++round) {
        resetCard();
        std::unique_ptr<HelmoProcess> helmo;
        const unsigned short port = start(helmo);
        ASSERT_NE(port, 0) << "the program did not answer";
        const std::string request = writeCommand(port, "kill" + std::to_string(round));

        const auto sent = std::chrono::steady_clock::now();
        std::string answer;
        std::thread client([&] { answer = ServerTest::httpRequest(port, request); });
        if (round == 0) {
            // The first round runs to its end and gives the time of a whole write.
            const bool written = ServerTest::waitFor([&] {
                return readFile(card_ + "/CHARTS/" + name(FILES - 1)) == news_[FILES - 1] &&
                       !fs::exists(card_ + "/CHARTS/" + name(FILES - 1) + "_TMP");
            }, 60000);
            whole = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - sent);
            client.join();
            ASSERT_TRUE(written) << answer;
        } else {
            std::uniform_int_distribution<long> at(0, whole.count() * 3 / 2);
            std::this_thread::sleep_until(sent + std::chrono::microseconds(at(random)));
        }
        helmo->signal(SIGKILL);
        const bool ended = helmo->waitExit(std::chrono::seconds(30));
        if (client.joinable()) client.join();
        ASSERT_TRUE(ended);

        int renamed = 0;
        for (int i = 0; i < FILES; ++i) {
            const std::string final = card_ + "/CHARTS/" + name(i);
            const std::string chart = readFile(final);
            // A new chart is absent (not an empty file) or whole.
            const bool old = olds_[i].empty() ? !fs::exists(final) : chart == olds_[i];
            ASSERT_TRUE(old || chart == news_[i])
                << "round " << round << ": " << name(i) << " is neither copy (" << chart.size()
                << " bytes)";
            if (chart == news_[i] && !olds_[i].empty()) ++renamed;
        }
        if (renamed > 0) {
            // A chart was replaced: every copy not renamed yet is complete, a new chart's in
            // place already where the card has unnamed files.
            for (int i = 0; i < FILES; ++i) {
                const std::string final = card_ + "/CHARTS/" + name(i);
                if (readFile(final) == news_[i]) continue;
                const bool inPlace = olds_[i].empty() && GetParam().unnamedFiles;
                EXPECT_EQ(readFile(inPlace ? final : final + "_TMP"), news_[i])
                    << "round " << round << ": " << name(i)
                    << " was not complete when another chart was replaced";
            }
            ++renamedSome;
        } else {
            ++renamedNone;
        }
    }
    // Rounds that only say "nothing was replaced yet" prove little on their own.
    std::printf("rounds with charts replaced: %d, without: %d\n", renamedSome, renamedNone);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriteKill, ::testing::ValuesIn(TestSupport::CARD_KINDS),
                         [](const ::testing::TestParamInfo<TestSupport::CardKind>& kind) {
                             return std::string(kind.param.name);
                         });

}  // namespace
