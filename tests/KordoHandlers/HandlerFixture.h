// A card reader on a temporary folder listed in a drive table, a download folder and a
// fixed drive beside it, and a recorder of every response the card reader's handlers post.
// Responses are recorded as one line each ("WriteCardInit 100 copying",
// "WriteCardProgress 100 <card path> copying", "WriteCard success", "VerifyCard
// verify_mismatch Verify mismatch"), so a test compares whole response orders.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/KordoPluginCardReaderDevice.h"
#include "Common/RequestListener.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Kavel/EventListener.h"
#include "Kavel/EventManager.h"
#include "Pexo/Logger.h"
#include "ResponseText.h"
#include "TestFiles.h"

namespace KordoTest {

// Every level-1-and-up log line, kept for the tests that check a logged text.
class LogCapture : public Pexo::LogPolicy {
public:
    void write(const std::string& line) override;
    bool contains(const std::string& text);
    void clear();

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Makes a folder immutable (chattr +i) while alive, so that not even root can add or
// delete its entries; ok() is false where the file system or the machine does not allow
// it, and the test then skips.
class ImmutableFolder {
public:
    explicit ImmutableFolder(const std::string& folder);
    ~ImmutableFolder();
    bool ok() const { return ok_; }

private:
    std::string folder_;
    bool ok_ = false;
};

class TestRequestListener : public Drovane::EventListeners::RequestListener {
public:
    explicit TestRequestListener(Kavel::PriorityEventManager* manager)
        : RequestListener("TestRequestListener", manager) {}
    void execute(Kavel::Event&) override {}
};

class CardFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the operation on the card reader and waits for its final response.
    std::vector<std::string> run(KordoPlugin::OperationCode code, Kavel::Event& request,
                                 const std::string& finalTag);
    // Starts the operation and returns at once (the device is busy).
    void start(KordoPlugin::OperationCode code, Kavel::Event& request);
    // Waits until the device is ready again.
    void waitUntilReady();

    // Files: bytes of the given size made from seed, written and read whole.
    static std::string pattern(std::size_t size, unsigned seed);
    static void writeFile(const std::string& path, const std::string& bytes) {
        TestSupport::writeFile(path, bytes);
    }
    static std::string readFile(const std::string& path) { return TestSupport::readFile(path); }
    static bool exists(const std::string& path);
    // Every file and folder below folder, relative, sorted ("a/", "a/b.korb").
    static std::vector<std::string> tree(const std::string& folder);
    // A chart file: a header whose stored checksum and length match the content.
    static std::string chartFile(std::size_t size, unsigned seed);

    std::string temp_;       // the test's own folder, removed afterwards
    std::string card_;       // the card reader's root
    std::string downloads_;  // the chart download folder of the core library
    std::string hdd_;        // a fixed drive
    std::string driveTable_;
    std::string volumeLog_;

    Kavel::PriorityEventManager manager_{false};
    std::unique_ptr<TestRequestListener> listener_;
    ResponseRecorder recorder_;
    LogCapture* log_ = nullptr;  // owned by the logger
    std::shared_ptr<KordoPlugin::CardReaderDevice> device_;
};

}  // namespace KordoTest
