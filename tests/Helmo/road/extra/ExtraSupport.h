// Shared by the HelmoExtra tests: one temporary data folder per test process (PROGRAMDATA),
// the core library's request journal in it, a fixed ICU default locale, and the core library
// shut down when the tests end. Register once per executable with ensureEnvironment().
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ExtraTest {

// Adds the environment (once); call from a namespace-scope initialiser.
bool ensureEnvironment();
// The data folder of this test process (made by the environment).
const std::string& dataFolder();
// The journal entries of tag, in submit order.
std::vector<nlohmann::json> journal(const std::string& tag);
size_t journalCount(const std::string& tag);
// Waits until the journal holds at least count entries of tag.
bool waitForJournal(const std::string& tag, size_t count, int timeoutMs = 20000);
// The folder of the label bundles built for the tests.
std::string bundleFolder();

}  // namespace ExtraTest
