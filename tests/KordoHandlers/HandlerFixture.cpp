/*
 * Puts a card reader device on a folder in the system's temporary directory, starts operations on
 * it and collects the responses they post. SetUp fills the drive table, the environment and the
 * shared context before it creates the device, and TearDown takes the device down before
 * everything it uses. run goes through start, then waits on the recorder for the final response
 * and on the device for its ready state. The context, the logger and the environment belong to the
 * whole process, so one test's setup must end before the next begins.
 */
#include "HandlerFixture.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Drovane/DrovaneContext.h"
#include "Drovane/DrovaneSettings.h"
#include "Gondal/Win32SystemCommand.h"

namespace fs = std::filesystem;

namespace KordoTest {

void LogCapture::write(const std::string& line) {
    // An operation logs from its own thread while the test searches or clears, so each access to
    // lines_ takes the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
}

bool LogCapture::contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

ImmutableFolder::ImmutableFolder(const std::string& folder) : folder_(folder) {
    // A non-zero exit code leaves ok_ false, and the destructor then does not touch the folder.
    ok_ = Gondal::Win32SystemCommand("chattr +i " + folder_).getExitCode() == 0;
}

ImmutableFolder::~ImmutableFolder() {
    // Must happen before TearDown: an immutable folder would survive remove_all, whose errors are
    // ignored there.
    if (ok_) Gondal::Win32SystemCommand("chattr -i " + folder_);
}

void CardFixture::SetUp() {
    std::string pattern = (fs::temp_directory_path() / "cardops-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    temp_ = pattern;
    card_ = temp_ + "/card";
    downloads_ = temp_ + "/downloads";
    hdd_ = temp_ + "/hdd";
    driveTable_ = temp_ + "/drives";
    volumeLog_ = temp_ + "/volume.log";
    fs::create_directories(card_);
    fs::create_directories(downloads_);
    fs::create_directories(hdd_);
    writeFile(driveTable_, "2\t" + card_ + "\n3\t" + hdd_ + "\n");
    ::setenv("VEXA_DRIVE_TABLE", driveTable_.c_str(), 1);
    ::setenv("VEXA_VOLUME_LOG", volumeLog_.c_str(), 1);
    ::setenv("VEXA_LOCK_RETRY_MS", "1", 1);

    Drovane::DrovaneSettings settings;
    settings.init("", "", "", "windows", "", "", "", "", temp_, downloads_, "", "", "", false, "",
                  Drovane::AppInformation());
    auto& context = Drovane::DrovaneContext::instance();
    context.acquire();
    context.setSettings(settings);
    context.setDictionaryDownloadPath("");
    context.release();

    auto capture = std::make_unique<LogCapture>();
    // The raw pointer is taken before release() empties the unique_ptr.
    log_ = capture.get();
    Pexo::Logger::instance().addPolicy(capture.release());
    Pexo::Logger::instance().setMinLevel(1);

    listener_ = std::make_unique<TestRequestListener>(&manager_);
    for (const char* tag : CARD_RESPONSE_TAGS) manager_.addEventListener(tag, &recorder_);
    device_ = std::make_shared<KordoPlugin::CardReaderDevice>(card_);
}

void CardFixture::TearDown() {
    // Goes first, because until its thread is joined it can still post to the recorder, log, and
    // use the folders.
    device_.reset();  // joins a thread that still runs
    manager_.removeEventListener(&recorder_);
    Pexo::Logger::instance().removeAllPolicies();
    log_ = nullptr;
    ::unsetenv("VEXA_DRIVE_TABLE");
    ::unsetenv("VEXA_VOLUME_LOG");
    std::error_code ignored;
    // Gives the owner back the rights a test may have taken from the top folder, without which its
    // entries could not be deleted.
    fs::permissions(temp_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(temp_, ignored);
}

void CardFixture::start(KordoPlugin::OperationCode code, Kavel::Event& request) {
    device_->executeOperation(code, "op1", request, listener_.get());
}

std::vector<std::string> CardFixture::run(KordoPlugin::OperationCode code, Kavel::Event& request,
                                          const std::string& finalTag) {
    // The final answer of this operation, not one of an earlier operation of the test.
    const std::size_t before = recorder_.count(finalTag);
    start(code, request);
    // With one earlier answer of this tag, before is 1 and the wait is for the second. EXPECT is
    // used because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(recorder_.waitFor(finalTag, before + 1)) << "no " << finalTag << " response";
    // The final response may arrive while the device is still busy, and a start at that moment
    // would be refused.
    waitUntilReady();
    return recorder_.lines();
}

void CardFixture::waitUntilReady() {
    // 6000 rounds of 10 ms give a hung operation about a minute before the test fails.
    for (int i = 0; i < 6000 && device_->getState() != KordoPlugin::DEVICE_READY; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(device_->getState(), KordoPlugin::DEVICE_READY);
}

std::string CardFixture::pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // Unsigned arithmetic wraps, so a seed gives the same bytes on each run. Seed 0 starts x at 1,
    // the first step makes it 0x41C67EA6, and the first byte is its top one, 0x41.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// The link itself is examined, so a dangling link counts as existing.
bool CardFixture::exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

std::vector<std::string> CardFixture::tree(const std::string& folder) {
    std::vector<std::string> entries;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(folder, ignored);
         it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(folder).string();
        // Only real folders get the slash; a link to a folder is listed like a file and not
        // entered.
        entries.push_back(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::string CardFixture::chartFile(std::size_t size, unsigned seed) {
    std::string bytes = pattern(size, seed);
    const std::uint32_t length = static_cast<std::uint32_t>(size);
    // Bytes 10 to 13 hold the length, lowest byte first: 300 becomes 2C 01 00 00. It is stored
    // before the sum, which covers it. size must be at least 14 for both fields to fit.
    for (int i = 0; i < 4; ++i) bytes[10 + i] = static_cast<char>(length >> (8 * i));
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Bytes 6 to 9 are left out, as storing the sum there would otherwise change the sum.
        if (i < 6 || i > 9) sum += static_cast<unsigned char>(bytes[i]);
    }
    for (int i = 0; i < 4; ++i) bytes[6 + i] = static_cast<char>(sum >> (8 * i));
    return bytes;
}

}  // namespace KordoTest
