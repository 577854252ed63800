/*
 * Builds a simulated programmer for each test, runs operations on it and collects their responses.
 * SetUp prepares folders, settings, log and recorder and then the machine; the test inserts its
 * media, calls open() and only then start() or run(). Responses go through manager_ to recorder_,
 * where run() waits for the final one. The byte generators give the same contents for the same
 * arguments, so a test can compute again what a card should hold.
 */
#include "ProgrammerFixture.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Common/TamrinDeviceLib.h"
#include "Drovane/DrovaneContext.h"
#include "Drovane/DrovaneSettings.h"
#include "Drovane/Responses.h"
#include "kordox64/Kordox64.h"

namespace fs = std::filesystem;

namespace TamrinTest {

void LogCapture::write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
}

// Takes no lock itself, because count() locks mutex_, which is not recursive; locking here as well
// would deadlock.
bool LogCapture::contains(const std::string& text) { return count(text) > 0; }

int LogCapture::count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

void ProgrammerFixture::SetUp() {
    std::string folder = (fs::temp_directory_path() / "tamrinops-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so folder holds the real name afterwards.
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    temp_ = folder;
    sdRoot_ = temp_ + "/sd";
    downloads_ = temp_ + "/downloads";
    hdd_ = temp_ + "/hdd";
    driveTable_ = temp_ + "/drives";
    fs::create_directories(sdRoot_);
    fs::create_directories(downloads_);
    fs::create_directories(hdd_);
    writeFile(driveTable_, "3\t" + hdd_ + "\n");
    ::setenv("VEXA_DRIVE_TABLE", driveTable_.c_str(), 1);

    Drovane::DrovaneSettings settings;
    settings.init("", "", "", "windows", "", "", "", "", temp_, downloads_, "", "", "", false, "",
                  Drovane::AppInformation());
    auto& context = Drovane::DrovaneContext::instance();
    context.acquire();
    context.setSettings(settings);
    context.setDictionaryDownloadPath("");
    context.release();

    auto capture = std::make_unique<LogCapture>();
    // Keeps a plain pointer before release() hands the object to the logger. It must not be used
    // after TearDown has removed the policies.
    log_ = capture.get();
    Pexo::Logger::instance().addPolicy(capture.release());
    Pexo::Logger::instance().setMinLevel(1);

    listener_ = std::make_unique<TestRequestListener>(&manager_);
    for (const char* tag : KordoTest::CARD_RESPONSE_TAGS) manager_.addEventListener(tag, &recorder_);

    machine_ = std::make_unique<usbsim::ProgrammerMachine>(&kordox64::DriverEntry);
    programmer_ = std::make_shared<usbsim::SimProgrammer>();
}

void ProgrammerFixture::TearDown() {
    device_.reset();  // joins a thread that still runs, closes the link
    // Goes after the device, whose link is still closed through the simulated driver.
    machine_.reset();
    manager_.removeEventListener(&recorder_);
    // Cases that run TearDown and SetUp again in one test start without the earlier
    // responses: a final response left over would end the next wait at once.
    recorder_.clear();
    Pexo::Logger::instance().removeAllPolicies();
    log_ = nullptr;
    ::unsetenv("VEXA_DRIVE_TABLE");
    std::error_code ignored;
    fs::remove_all(temp_, ignored);
}

// A failed ASSERT leaves only this function: device_ is then not set, and the test body goes on
// unless it checks for the failure.
void ProgrammerFixture::open() {
    ASSERT_TRUE(machine_->plug(0, programmer_));
    auto lib = std::make_unique<KordoPlugin::TamrinDeviceLib>();
    ASSERT_TRUE(lib->openDevice(0));
    ASSERT_EQ(lib->zelAttach(), 0);
    device_ = std::make_shared<KordoPlugin::TamrinDevice>(std::move(lib));
    // Forgets the transfers that opening and attaching caused, so that a test looking at them sees
    // its own operations.
    programmer_->clearTransfers();
}

std::shared_ptr<usbsim::SimCartridge> ProgrammerFixture::insertNor(std::uint32_t size,
                                                                   std::uint16_t chip) {
    auto card = usbsim::SimCartridge::nor(size, chip, 0);
    programmer_->insertCartridge(0, card);
    return card;
}

std::shared_ptr<usbsim::SimCartridge> ProgrammerFixture::insertNand(
    std::uint32_t size, std::uint32_t block, std::vector<std::uint32_t> bad,
    std::uint32_t firstDataBlock) {
    auto card = usbsim::SimCartridge::nand(size, block, 2048, std::move(bad));
    if (firstDataBlock != 0) card->writeFactoryTable(firstDataBlock);
    programmer_->insertCartridge(0, card);
    return card;
}

std::shared_ptr<usbsim::SimSdCard> ProgrammerFixture::insertSd() {
    auto card = std::make_shared<usbsim::SimSdCard>();
    card->root = sdRoot_;
    programmer_->insertSd(3, card);
    return card;
}

void ProgrammerFixture::start(KordoPlugin::OperationCode code, Kavel::Event& request) {
    device_->executeOperation(code, "op1", request, listener_.get());
}

std::vector<std::string> ProgrammerFixture::run(KordoPlugin::OperationCode code,
                                                Kavel::Event& request,
                                                const std::string& finalTag) {
    // The final answer of this operation, not one of an earlier operation of the test.
    const std::size_t before = recorder_.count(finalTag);
    // Has to come after the count above, since the operation may answer before this thread goes
    // on. With two earlier responses of this tag, the wait below is for the third.
    start(code, request);
    EXPECT_TRUE(recorder_.waitFor(finalTag, before + 1)) << "no " << finalTag << " response";
    // The final response may arrive while the device is still busy, and another operation needs it
    // ready.
    waitUntilReady();
    return recorder_.lines();
}

void ProgrammerFixture::waitUntilReady() {
    // Polls up to 6000 times with 10 ms between, so it gives up after about a minute; the check
    // below then reports the state that was reached.
    for (int i = 0; i < 6000 && device_->getState() != KordoPlugin::DEVICE_READY; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(device_->getState(), KordoPlugin::DEVICE_READY);
}

std::string ProgrammerFixture::pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // Unsigned arithmetic wraps at 32 bits, which the generator relies on. Each byte is the top
    // one of x, because the low bits of such a generator repeat after short cycles. With seed 0, x
    // starts at 1, the first step gives 1103527590 and the first byte is 65.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// Needs a size of at least 61, because byte 60 is written whatever the size. A length smaller than
// size leaves the bytes after it out of the checksum: with size 1000 and length 600, bytes 600 to
// 999 do not count.
std::string ProgrammerFixture::chartFile(std::size_t size, unsigned seed, std::uint32_t length) {
    std::string bytes = pattern(size, seed);
    if (length == 0) length = static_cast<std::uint32_t>(size);
    bytes[60] = 0;  // the exempt field at 108..116
    // Stored with the lowest byte first: 4194304 (0x400000) becomes 00 00 40 00 in bytes 10 to 13.
    // This must precede the sum, which covers these bytes.
    for (int i = 0; i < 4; ++i) bytes[10 + i] = static_cast<char>(length >> (8 * i));
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < size && i < length; ++i) {
        // Bytes 6 to 9 receive the sum itself, so they are left out; otherwise storing it would
        // change the result.
        if (i < 6 || i > 9) sum += static_cast<unsigned char>(bytes[i]);
    }
    for (int i = 0; i < 4; ++i) bytes[6 + i] = static_cast<char>(sum >> (8 * i));
    return bytes;
}

std::string ProgrammerFixture::bytesOf(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> ProgrammerFixture::vectorOf(const std::string& bytes) {
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace TamrinTest
