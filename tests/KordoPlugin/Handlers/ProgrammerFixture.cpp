/*
 * Sets up a simulated machine running the driver, a simulated programmer, and a device that
 * reaches the programmer over the driver's link. SetUp() prepares machine and programmer, a test
 * then inserts its cards, and open() plugs the programmer in, attaches to it and creates the
 * device on which the operations run. A test shares each inserted card with the programmer, so it
 * can fill or inspect the card directly. The request builders and byte helpers keep no state and
 * can be used at any point.
 */
#include "ProgrammerFixture.h"

#include <filesystem>
#include <memory>
#include <utility>

#include "Common/TamrinDeviceLib.h"
#include "kordox64/Kordox64.h"

namespace fs = std::filesystem;

namespace TamrinTest {

namespace {
// The programmer whose card information ends a folder's listing after another bound.
class FolderBoundDevice : public KordoPlugin::TamrinDevice {
public:
    FolderBoundDevice(std::unique_ptr<KordoPlugin::TamrinDeviceLib> lib, std::size_t folderBound)
        : TamrinDevice(std::move(lib)) {
        // The handler takes this device, so it is made in the body, once the base part exists. It
        // is registered under the card information's own code and carries the given bound, such as
        // the 2048 entries used under the sanitizers.
        addHandler(KordoPlugin::OPERATION_CARD_INFO,
                   std::make_unique<KordoPlugin::TamrinDeviceCardInfoHandler>(this, folderBound));
    }
};
}  // namespace

void ProgrammerFixture::SetUp() {
    // The base fixture owns temp_, so it is set up before the SD folder's path is formed from it.
    DeviceFixture::SetUp();
    sdRoot_ = temp_ + "/sd";
    fs::create_directories(sdRoot_);
    machine_ = std::make_unique<usbsim::ProgrammerMachine>(&kordox64::DriverEntry);
    programmer_ = std::make_shared<usbsim::SimProgrammer>();
    programmer_->setRecording(true);
}

void ProgrammerFixture::TearDown() {
    // The device goes first because its link runs through the driver held by machine_. The base
    // fixture was set up first and is torn down last.
    device_.reset();  // joins a thread that still runs, closes the link
    machine_.reset();
    DeviceFixture::TearDown();
}

void ProgrammerFixture::open(std::size_t folderBound) {
    // A failed ASSERT_ leaves open() at once, so no device is ever built on a link that did not
    // open or attach.
    ASSERT_TRUE(machine_->plug(0, programmer_));
    auto lib = std::make_unique<KordoPlugin::TamrinDeviceLib>();
    ASSERT_TRUE(lib->openDevice(0));
    ASSERT_EQ(lib->zelAttach(), 0);
    // With the default bound the tests run on the plain device and its own handlers; only a
    // different bound needs the subclass.
    if (folderBound == KordoPlugin::TamrinDeviceCardInfoHandler::MAX_FOLDER_ENTRIES)
        device_ = std::make_shared<KordoPlugin::TamrinDevice>(std::move(lib));
    else
        device_ = std::make_shared<FolderBoundDevice>(std::move(lib), folderBound);
    // Drops the exchanges recorded while attaching, so a test that counts requests sees only those
    // of its operations.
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
    // The table is written before insertion, so the programmer never holds the card without it.
    if (firstDataBlock != 0) card->writeFactoryTable(firstDataBlock);
    programmer_->insertCartridge(0, card);
    return card;
}

std::shared_ptr<usbsim::SimSdCard> ProgrammerFixture::insertSd() {
    auto card = std::make_shared<usbsim::SimSdCard>();
    // The card serves this host folder: a file written to sdRoot_ + "/a.kap" is listed as
    // "\a.kap", even if it is added after open().
    card->root = sdRoot_;
    programmer_->insertSd(3, card);
    return card;
}

Drovane::Requests::WriteCard ProgrammerFixture::writeRequest(const std::string& slot,
                                                            const FilePairs& files,
                                                            const std::vector<std::string>& paths) {
    Drovane::Files2Write list;
    list.setSlot(slot);
    list.setCartridgeCode("C1");
    list.setVersion("v2");
    list.setPaths(paths);
    for (const auto& file : files) list.addFile(file.first, file.second);
    Drovane::Requests::WriteCard write;
    write.setFiles2Write(list);
    return write;
}

Drovane::Requests::VerifyCard ProgrammerFixture::verifyRequest(const std::string& slot,
                                                              const FilePairs& files) {
    Drovane::Files2Verify list;
    list.setSlot(slot);
    list.setCartridgeCode("C1");
    for (const auto& file : files) list.addFile(0, file.first, file.second);
    Drovane::Requests::VerifyCard verify;
    verify.setFiles2Verify(list);
    return verify;
}

Drovane::Requests::ChecksumCard ProgrammerFixture::checksumRequest(const std::string& slot,
                                                                  const std::vector<std::string>& files) {
    Drovane::Files2Checksum list;
    list.setSlot(slot);
    // An empty list is valid and is what the flash slots use, where the image is not addressed by
    // file name.
    for (const auto& file : files) list.addFile(file, 0);
    Drovane::Requests::ChecksumCard checksum;
    checksum.setFiles2Checksum(list);
    return checksum;
}

Drovane::Requests::EraseCard ProgrammerFixture::eraseRequest(const std::string& slot,
                                                            const std::vector<std::string>& files) {
    Drovane::Files2Erase list;
    list.setSlot(slot);
    for (const auto& file : files) list.addFile(file);
    Drovane::Requests::EraseCard erase;
    erase.setFiles2Erase(list);
    return erase;
}

std::string ProgrammerFixture::chartFile(std::size_t size, unsigned seed, std::uint32_t length) {
    std::string bytes = pattern(size, seed);
    // Cleared before signing, so the stored sum is made over the final bytes.
    bytes[60] = 0;  // the exempt field at 108..116
    // A length of 0 selects the whole size, so chartFile(2000, 5) signs 2000 bytes and
    // chartFile(60000, 1, 50000) signs 50000. A header with a real length of 0 cannot be made
    // here; a length beyond the size can.
    return signChart(std::move(bytes), length == 0 ? static_cast<std::uint32_t>(size) : length);
}

std::string ProgrammerFixture::bytesOf(const std::vector<std::uint8_t>& bytes) {
    // Built from the iterator range, so zero bytes inside the data are kept; vectorOf() is the
    // exact inverse.
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> ProgrammerFixture::vectorOf(const std::string& bytes) {
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace TamrinTest
