/*
 * Gives each handler test its own surroundings and runs device operations in them. SetUp makes the
 * folders and the drive table, points the shared context at them and attaches the recorder to the
 * event manager; TearDown undoes this. An operation gets listener_, and its responses come back
 * through manager_ to recorder_, where run() waits for the final one. Because a device may still
 * be busy after that response, run() also waits for the ready state before it returns the lines.
 */
#include "DeviceFixture.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "Drovane/DrovaneContext.h"
#include "Drovane/DrovaneSettings.h"

namespace fs = std::filesystem;

namespace KordoTest {

void DeviceFixture::SetUp() {
    std::string folder = (fs::temp_directory_path() / "handler-test-XXXXXX").string();
    // mkdtemp replaces the X characters inside folder itself, so the real name is known only after
    // this call.
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    temp_ = folder;
    downloads_ = temp_ + "/downloads";
    hdd_ = temp_ + "/hdd";
    driveTable_ = temp_ + "/drives";
    fs::create_directories(downloads_);
    fs::create_directories(hdd_);
    writeDriveTable({});
    ::setenv("VEXA_DRIVE_TABLE", driveTable_.c_str(), 1);

    // The service's data folder apart from the download folder and the fixed drive, as
    // installed: the source search never looks into it.
    Drovane::DrovaneSettings settings;
    settings.init("", "", "", "windows", "", "", "", "", temp_ + "/data", downloads_, "", "", "", false, "",
                  Drovane::AppInformation());
    auto& context = Drovane::DrovaneContext::instance();
    context.acquire();
    context.setSettings(settings);
    context.setDictionaryDownloadPath("");
    context.release();

    log_ = std::make_unique<LogCapture>();
    listener_ = std::make_unique<TestRequestListener>(&manager_);
    for (const char* tag : CARD_RESPONSE_TAGS) manager_.addEventListener(tag, &recorder_);
}

void DeviceFixture::TearDown() {
    manager_.removeEventListener(&recorder_);
    // Cases that run TearDown and SetUp again in one test start without the earlier
    // responses: a final response left over would end the next wait at once.
    recorder_.clear();
    log_.reset();
    ::unsetenv("VEXA_DRIVE_TABLE");
    std::error_code ignored;
    // A case may have taken rights away from the folder; without the owner's rights remove_all
    // could not empty it. Errors go to ignored, so cleaning up doesn't throw.
    fs::permissions(temp_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(temp_, ignored);
}

void DeviceFixture::writeDriveTable(const std::vector<std::string>& lines) {
    std::string table;
    for (const std::string& line : lines) table += line + "\n";
    writeFile(driveTable_, table + "3\t" + hdd_ + "\n");
}

void DeviceFixture::start(KordoPlugin::OperationCode code, Kavel::Event& request) {
    device().executeOperation(code, "op1", request, listener_.get());
}

std::vector<std::string> DeviceFixture::run(KordoPlugin::OperationCode code, Kavel::Event& request,
                                            const std::string& finalTag) {
    // The final answer of this operation, not one of an earlier operation of the test.
    const std::size_t before = recorder_.count(finalTag);
    start(code, request);
    // Waits for one more than were there before: with two WriteCard responses already recorded,
    // the third one ends the wait.
    EXPECT_TRUE(recorder_.waitFor(finalTag, before + 1)) << "no " << finalTag << " response";
    waitUntilReady();
    return recorder_.lines();
}

void DeviceFixture::waitUntilReady() {
    // At most 6000 rounds of 10 ms, about 60 seconds.
    for (int i = 0; i < 6000 && device().getState() != KordoPlugin::DEVICE_READY; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(device().getState(), KordoPlugin::DEVICE_READY);
}

std::string DeviceFixture::pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // Unsigned arithmetic wraps at 32 bits, so the same seed gives the same bytes on every run.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

std::string DeviceFixture::signChart(std::string bytes, std::uint32_t length) {
    // The length goes in before summing, since bytes 10 to 13 count towards the checksum; only its
    // own place, 6 to 9, is left out. Both are stored lowest byte first: 40000 (0x9C40) becomes 40
    // 9C 00 00. bytes must hold at least 14 characters.
    for (int i = 0; i < 4; ++i) bytes[10 + i] = static_cast<char>(length >> (8 * i));
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size() && i < length; ++i) {
        if (i < 6 || i > 9) sum += static_cast<unsigned char>(bytes[i]);
    }
    for (int i = 0; i < 4; ++i) bytes[6 + i] = static_cast<char>(sum >> (8 * i));
    return bytes;
}

}  // namespace KordoTest
