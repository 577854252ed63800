// A programmer on the simulated USB bus, reached through the real chain: the handlers
// drive the device's command layer, which opens the driver's link "\\.\VEXA_KORDO2-0"
// through the device-I/O stand-ins; the driver turns each call into USB request blocks for
// the simulated programmer (cartridges, SD card in a temporary host folder).
// Responses are recorded one line each ("EraseCardInit 4194304 erasing",
// "WriteCardProgress 0 <path> copying", "WriteCard success", "VerifyCard verify_mismatch
// Verify mismatch"), so a test compares whole response orders.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/RequestListener.h"
#include "Common/TamrinDevice.h"
#include "Kavel/EventListener.h"
#include "Kavel/EventManager.h"
#include "Pexo/Logger.h"
#include "ResponseText.h"
#include "TestFiles.h"
#include "usbsim/KordoUsbSim.h"

namespace TamrinTest {

using KordoTest::ResponseRecorder;

class LogCapture : public Pexo::LogPolicy {
public:
    void write(const std::string& line) override;
    bool contains(const std::string& text);
    int count(const std::string& text);

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class TestRequestListener : public Drovane::EventListeners::RequestListener {
public:
    explicit TestRequestListener(Kavel::PriorityEventManager* manager)
        : RequestListener("TestRequestListener", manager) {}
    void execute(Kavel::Event&) override {}
};

class ProgrammerFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Cartridges and SD card go in before open(); open() identifies and attaches the
    // programmer and builds the device on it.
    void open();
    std::shared_ptr<usbsim::SimCartridge> insertNor(std::uint32_t size = 4194304,
                                                     std::uint16_t chip = 0x89A2);
    // firstDataBlock 0: no factory table on the card.
    std::shared_ptr<usbsim::SimCartridge> insertNand(std::uint32_t size, std::uint32_t block,
                                                      std::vector<std::uint32_t> bad,
                                                      std::uint32_t firstDataBlock = 1);
    std::shared_ptr<usbsim::SimSdCard> insertSd();

    // Starts the operation and waits for its final response and the device's ready state.
    std::vector<std::string> run(KordoPlugin::OperationCode code, Kavel::Event& request,
                                 const std::string& finalTag);
    void start(KordoPlugin::OperationCode code, Kavel::Event& request);
    void waitUntilReady();

    // Bytes of the given size made from seed.
    static std::string pattern(std::size_t size, unsigned seed);
    // A chart file whose header's checksum and length L (default: the whole file) match.
    static std::string chartFile(std::size_t size, unsigned seed, std::uint32_t length = 0);
    static void writeFile(const std::string& path, const std::string& bytes) {
        TestSupport::writeFile(path, bytes);
    }
    static std::string readFile(const std::string& path) { return TestSupport::readFile(path); }
    static std::string bytesOf(const std::vector<std::uint8_t>& bytes);
    static std::vector<std::uint8_t> vectorOf(const std::string& bytes);

    std::string temp_;       // the test's own folder, removed afterwards
    std::string sdRoot_;     // the SD card's files
    std::string downloads_;  // the chart download folder of the core library
    std::string hdd_;        // a fixed drive
    std::string driveTable_;

    std::unique_ptr<usbsim::ProgrammerMachine> machine_;
    std::shared_ptr<usbsim::SimProgrammer> programmer_;
    Kavel::PriorityEventManager manager_{false};
    std::unique_ptr<TestRequestListener> listener_;
    ResponseRecorder recorder_;
    LogCapture* log_ = nullptr;  // owned by the logger
    std::shared_ptr<KordoPlugin::TamrinDevice> device_;
};

}  // namespace TamrinTest
