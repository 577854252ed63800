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

namespace {

const char* const RESPONSE_TAGS[] = {
    "WriteCardInit",     "WriteCardProgress",    "WriteCard",         "VerifyCardInit",
    "VerifyCardProgress", "VerifyCard",          "ChecksumCardInit",  "ChecksumCardProgress",
    "ChecksumCard",      "EraseCardInit",        "EraseCardProgress", "EraseCard",
    "ReadFilesFromCard", "CardInfo",             "CancelOperation"};

std::string errorText(const Drovane::Error& error) {
    return error.getDescr().empty() ? error.getCode() : error.getCode() + " " + error.getDescr();
}

template <class Init, class Progress>
bool describeTrio(const Kavel::Event& event, std::string& line) {
    if (auto* init = dynamic_cast<const Init*>(&event)) {
        line = event.getType() + " " + std::to_string(init->getTotalBytes()) + " " + init->getStatus();
        return true;
    }
    if (auto* progress = dynamic_cast<const Progress*>(&event)) {
        line = event.getType() + " " + std::to_string(progress->getBytes()) + " " +
               progress->getCurrentItem() + " " + progress->getStatus();
        return true;
    }
    return false;
}

std::string describe(const Kavel::Event& event) {
    using namespace Drovane::Responses;
    std::string line;
    if (describeTrio<WriteCardInit, WriteCardProgress>(event, line) ||
        describeTrio<VerifyCardInit, VerifyCardProgress>(event, line) ||
        describeTrio<ChecksumCardInit, ChecksumCardProgress>(event, line) ||
        describeTrio<EraseCardInit, EraseCardProgress>(event, line)) {
        return line;
    }
    if (auto* response = dynamic_cast<const Drovane::Response*>(&event)) {
        return event.getType() + " " + errorText(response->getError());
    }
    return event.getType();
}

}  // namespace

ResponseRecorder::ResponseRecorder() : Kavel::EventListener("ResponseRecorder") {}

void ResponseRecorder::execute(Kavel::Event& event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(describe(event));
        events_.emplace_back(event.clone());
    }
    arrived_.notify_all();
}

bool ResponseRecorder::waitFor(const std::string& tag, std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(60), [&] {
        std::size_t seen = 0;
        for (const auto& event : events_) seen += event->getType() == tag;
        return seen >= count;
    });
}

std::vector<std::string> ResponseRecorder::lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

void LogCapture::write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
}

bool LogCapture::contains(const std::string& text) { return count(text) > 0; }

int LogCapture::count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

void ProgrammerFixture::SetUp() {
    std::string folder = (fs::temp_directory_path() / "tamrinops-test-XXXXXX").string();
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
    log_ = capture.get();
    Pexo::Logger::instance().addPolicy(capture.release());
    Pexo::Logger::instance().setMinLevel(1);

    listener_ = std::make_unique<TestRequestListener>(&manager_);
    for (const char* tag : RESPONSE_TAGS) manager_.addEventListener(tag, &recorder_);

    machine_ = std::make_unique<usbsim::ProgrammerMachine>(&kordox64::DriverEntry);
    programmer_ = std::make_shared<usbsim::SimProgrammer>();
}

void ProgrammerFixture::TearDown() {
    device_.reset();  // joins a thread that still runs, closes the link
    machine_.reset();
    manager_.removeEventListener(&recorder_);
    Pexo::Logger::instance().removeAllPolicies();
    log_ = nullptr;
    ::unsetenv("VEXA_DRIVE_TABLE");
    std::error_code ignored;
    fs::remove_all(temp_, ignored);
}

void ProgrammerFixture::open() {
    ASSERT_TRUE(machine_->plug(0, programmer_));
    auto lib = std::make_unique<KordoPlugin::TamrinDeviceLib>();
    ASSERT_TRUE(lib->openDevice(0));
    ASSERT_EQ(lib->zelAttach(), 0);
    device_ = std::make_shared<KordoPlugin::TamrinDevice>(std::move(lib));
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
    start(code, request);
    EXPECT_TRUE(recorder_.waitFor(finalTag)) << "no " << finalTag << " response";
    waitUntilReady();
    return recorder_.lines();
}

void ProgrammerFixture::waitUntilReady() {
    for (int i = 0; i < 6000 && device_->getState() != KordoPlugin::DEVICE_READY; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(device_->getState(), KordoPlugin::DEVICE_READY);
}

std::string ProgrammerFixture::pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

std::string ProgrammerFixture::chartFile(std::size_t size, unsigned seed, std::uint32_t length) {
    std::string bytes = pattern(size, seed);
    if (length == 0) length = static_cast<std::uint32_t>(size);
    bytes[60] = 0;  // the exempt field at 108..116
    for (int i = 0; i < 4; ++i) bytes[10 + i] = static_cast<char>(length >> (8 * i));
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < size && i < length; ++i) {
        if (i < 6 || i > 9) sum += static_cast<unsigned char>(bytes[i]);
    }
    for (int i = 0; i < 4; ++i) bytes[6 + i] = static_cast<char>(sum >> (8 * i));
    return bytes;
}

void ProgrammerFixture::writeFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ProgrammerFixture::readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string ProgrammerFixture::bytesOf(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> ProgrammerFixture::vectorOf(const std::string& bytes) {
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace TamrinTest
