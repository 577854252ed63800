// What the card-reader and programmer handler tests share: a temporary folder with a chart
// download folder and a fixed drive listed in a drive table, the core library's settings
// pointing at them, the log lines, and a recorder of every response the handlers post.
// Responses are recorded one line each ("WriteCardInit 100 copying", "WriteCardProgress 100
// <path> copying", "WriteCard success", "VerifyCard verify_mismatch Verify mismatch"), so a
// test compares whole response orders.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/KordoPluginDevice.h"
#include "Common/RequestListener.h"
#include "Kavel/EventManager.h"
#include "LogCapture.h"
#include "ResponseText.h"
#include "TestFiles.h"

namespace KordoTest {

class TestRequestListener : public Drovane::EventListeners::RequestListener {
public:
    explicit TestRequestListener(Kavel::PriorityEventManager* manager)
        : RequestListener("TestRequestListener", manager) {}
    void execute(Kavel::Event&) override {}
};

class DeviceFixture : public ::testing::Test {
protected:
    void SetUp() override;
    // Runs after the derived fixture has let go of its device (which joins a running thread).
    void TearDown() override;

    // The device the operations run on.
    virtual KordoPlugin::Device& device() = 0;
    // Rewrites the drive table: these lines, then the fixed drive.
    void writeDriveTable(const std::vector<std::string>& lines);

    // Starts the operation and waits for its final response and the device's ready state.
    std::vector<std::string> run(KordoPlugin::OperationCode code, Kavel::Event& request,
                                 const std::string& finalTag);
    // Starts the operation and returns at once (the device is busy).
    void start(KordoPlugin::OperationCode code, Kavel::Event& request);
    void waitUntilReady();

    // Bytes of the given size made from seed.
    static std::string pattern(std::size_t size, unsigned seed);
    // Stores the length L and the checksum of the first L bytes in a chart file's header.
    static std::string signChart(std::string bytes, std::uint32_t length);
    static void writeFile(const std::string& path, const std::string& bytes) {
        TestSupport::writeFile(path, bytes);
    }
    static std::string readFile(const std::string& path) { return TestSupport::readFile(path); }

    std::string temp_;       // the test's own folder, removed afterwards
    std::string downloads_;  // the chart download folder of the core library
    std::string hdd_;        // a fixed drive
    std::string driveTable_;

    Kavel::PriorityEventManager manager_{false};
    std::unique_ptr<TestRequestListener> listener_;
    ResponseRecorder recorder_;
    std::unique_ptr<LogCapture> log_;
};

}  // namespace KordoTest
