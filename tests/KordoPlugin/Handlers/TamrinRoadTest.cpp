// The programmer's operations as the core library drives them: the core library stand-in
// loads the built KordoPlugin.so, whose finder picks up the simulated programmer that
// KORDO_USB_SIM plugs in, and every request travels through the plug-in's listeners and
// the device registry to the programmer's handlers and back. The SD card and a NOR
// cartridge go through program, verify, checksum, read files, card info and erase.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "Drovane/Drovane.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Drovane/SlotInfo.h"
#include "PluginRoad.h"
#include "Ruvel/Utils/Base64.h"
#include "TestFiles.h"

#ifndef KORDO_PLUGIN_PATH
#error "KORDO_PLUGIN_PATH names the built plug-in"
#endif

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;
using TestSupport::chartFile;
using TestSupport::readFile;
using TestSupport::writeFile;

// The name the simulated programmer is listed under. waitForProgrammer compares it exactly, and
// the requests below address the programmer by it.
const std::string DEVICE = "Kordo Tamrin USB 2.0 (instance 0)";

class TamrinRoad : public KordoTest::PluginRoadTest {
protected:
    TamrinRoad() : PluginRoadTest(KORDO_PLUGIN_PATH) {}
    void SetUp() override {
        // sd_ becomes the content of the simulated SD card, so the test can look at what the
        // handlers wrote or erased with plain file access.
        fs::create_directories(sd_);
        fs::create_directories(temp_ + "/hdd");
        ::setenv("KORDO_USB_SIM", ("0:sd=" + sd_ + ",tqc=nor").c_str(), 1);
        // Loads the plug-in, so it comes after KORDO_USB_SIM is set and the folders it refers to
        // exist.
        openRoad("3\t" + temp_ + "/hdd\n");  // no card reader
    }

    // Lists the devices until the programmer is ready (the finder looks every 2 s).
    bool waitForProgrammer() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            // When no answer comes, enumerate() returns the single line "no EnumerateDevices", so
            // back() still has a line to read. Anything but success ends the wait at once instead
            // of polling on to the deadline.
            if (enumerate().back() != "EnumerateDevices success") return false;
            // The collector owns this response and replaces it when a later takeUntil succeeds, so
            // each round looks at the answer its own enumerate() fetched.
            for (const auto& device : collector_.last<Drovane::Responses::EnumerateDevices>()->getDevices()) {
                if (device.getName() == DEVICE && device.getStatus() == "ready") return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    // Built from temp_, which the base class has initialised by the time this member is set up.
    const std::string sd_ = temp_ + "/sd";
};

// The steps build on one another and keep their order: verify, checksum, read and card info need
// the files the first write left on the SD card, and the last checksum needs the cartridge to have
// been written and then erased.
TEST_F(TamrinRoad, SdCardAndNorCartridgeThroughEveryOperation) {
    ASSERT_TRUE(waitForProgrammer());
    // The sizes sit on either side of the 32768-byte step seen in the progress lines: 5000 bytes
    // fit in one step, while 40000 bytes take two, 32768 and 7232.
    const std::string a = chartFile(5000, 1), b = chartFile(40000, 2), image = chartFile(40000, 3);
    writeFile(downloads_ + "/CC1/a.kap", a);
    writeFile(downloads_ + "/CC1/b.kap", b);
    writeFile(downloads_ + "/CC1/image.kap", image);

    // program the SD card
    Drovane::Files2Write toWrite;
    toWrite.setDevice(DEVICE);
    toWrite.setSlot(Drovane::SlotInfo::SLOT_NAME_SD);
    toWrite.setCartridgeCode("CC1");
    toWrite.addFile("a.kap", "CHARTS/a.kap");
    // Backslashes on purpose: the file has to arrive in the nested folder CHARTS/EU, and the
    // responses report both spellings as a backslash path with a leading backslash.
    toWrite.addFile("b.kap", "CHARTS\\EU\\b.kap");
    Drovane::Requests::WriteCard write;
    write.setOperationCode("op-write");
    write.setFiles2Write(toWrite);
    hub_->submit(write);
    // Progress runs on across the files and is reported after each block: 5000 for a.kap, then
    // 5000 + 32768 = 37768, then 5000 + 40000 = 45000, the total that Init announced.
    EXPECT_EQ(collector_.takeUntil("WriteCard"),
              (Lines{"WriteCardInit 45000 copying", "WriteCardProgress 5000 \\CHARTS\\a.kap copying",
                     "WriteCardProgress 37768 \\CHARTS\\EU\\b.kap copying",
                     "WriteCardProgress 45000 \\CHARTS\\EU\\b.kap copying", "WriteCard success"}));
    // takeUntil keeps the final response, so the operation code given to the request can be
    // checked on the answer it came back with.
    EXPECT_EQ(collector_.last<Drovane::Responses::WriteCard>()->getOperationId(), "op-write");
    EXPECT_EQ(readFile(sd_ + "/CHARTS/a.kap"), a);
    EXPECT_EQ(readFile(sd_ + "/CHARTS/EU/b.kap"), b);

    // verify it
    Drovane::Files2Verify toVerify;
    toVerify.setDevice(DEVICE);
    toVerify.setSlot(Drovane::SlotInfo::SLOT_NAME_SD);
    toVerify.setCartridgeCode("CC1");
    toVerify.addFile(0, "a.kap", "CHARTS/a.kap");
    toVerify.addFile(0, "b.kap", "CHARTS/EU/b.kap");
    Drovane::Requests::VerifyCard verify;
    verify.setOperationCode("op-verify");
    verify.setDevice(DEVICE);
    verify.setSlot(Drovane::SlotInfo::SLOT_NAME_SD);
    verify.setFiles2Verify(toVerify);
    hub_->submit(verify);
    // Progress counts 1024 bytes fewer than the size for each file, though Init gives the full
    // 45000: 5000 - 1024 = 3976, then 3976 + 32768 = 36744, and finally 3976 + 38976 = 42952.
    EXPECT_EQ(collector_.takeUntil("VerifyCard"),
              (Lines{"VerifyCardInit 45000 checking", "VerifyCardProgress 3976 \\CHARTS\\a.kap verifying",
                     "VerifyCardProgress 36744 \\CHARTS\\EU\\b.kap verifying",
                     "VerifyCardProgress 42952 \\CHARTS\\EU\\b.kap verifying", "VerifyCard success"}));

    // checksum it
    Drovane::Files2Checksum toChecksum;
    toChecksum.setDevice(DEVICE);
    toChecksum.setSlot(Drovane::SlotInfo::SLOT_NAME_SD);
    toChecksum.addFile("CHARTS/a.kap", 0);
    toChecksum.addFile("CHARTS/EU/b.kap", 0);
    Drovane::Requests::ChecksumCard checksum;
    checksum.setOperationCode("op-checksum");
    checksum.setFiles2Checksum(toChecksum);
    hub_->submit(checksum);
    // The same counting as for verify, so the last progress line stays 2 x 1024 bytes below the
    // 45000 of Init.
    EXPECT_EQ(collector_.takeUntil("ChecksumCard"),
              (Lines{"ChecksumCardInit 45000 checking",
                     "ChecksumCardProgress 3976 \\CHARTS\\a.kap checksumming",
                     "ChecksumCardProgress 36744 \\CHARTS\\EU\\b.kap checksumming",
                     "ChecksumCardProgress 42952 \\CHARTS\\EU\\b.kap checksumming",
                     "ChecksumCard success"}));

    // read a slice and list the card
    Drovane::Files2Read toRead;
    toRead.setDevice(DEVICE);
    toRead.setSlot(Drovane::SlotInfo::SLOT_NAME_SD);
    // Asks for 40 bytes from offset 100, the same slice that b.substr(100, 40) cuts out below. The
    // content comes back as Base64 text.
    toRead.addFile("\\CHARTS\\EU\\b.kap", 100, 40);
    EXPECT_EQ(submitRead(toRead), (Lines{"ReadFilesFromCard success"}));
    // Use this before the next request: listCard below makes the collector replace the response it
    // was taken from.
    const auto& filesRead = collector_.last<Drovane::Responses::ReadFilesFromCard>()->getFilesRead();
    ASSERT_EQ(filesRead.getFileCount(), 1u);
    EXPECT_EQ(Ruvel::Utils::base64_decode(filesRead.getFileAt(0).getContent()), b.substr(100, 40));

    const Lines listed = listCard(DEVICE, Drovane::SlotInfo::SLOT_NAME_SD);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.front(), "CardInfo success");
    EXPECT_EQ(listed.size(), 3u);  // and the card's two files

    // erase the SD files
    Drovane::Files2Erase toErase;
    toErase.setDevice(DEVICE);
    toErase.setSlot(Drovane::SlotInfo::SLOT_NAME_SD);
    toErase.addFile("CHARTS/a.kap");
    toErase.addFile("CHARTS/EU/b.kap");
    Drovane::Requests::EraseCard erase;
    erase.setOperationCode("op-erase");
    erase.setFiles2Erase(toErase);
    hub_->submit(erase);
    // Erasing reports once per file, by whole file sizes: b.kap moves the count from 5000 straight
    // to 45000 with no step at 32768.
    EXPECT_EQ(collector_.takeUntil("EraseCard"),
              (Lines{"EraseCardInit 45000 erasing", "EraseCardProgress 5000 \\CHARTS\\a.kap erasing",
                     "EraseCardProgress 45000 \\CHARTS\\EU\\b.kap erasing", "EraseCard success"}));
    EXPECT_FALSE(fs::exists(sd_ + "/CHARTS/a.kap"));

    // the NOR cartridge: write an image, verify and checksum it, erase it
    Drovane::Files2Write toFlash;
    toFlash.setDevice(DEVICE);
    toFlash.setSlot(Drovane::SlotInfo::SLOT_NAME_TQC);
    toFlash.setCartridgeCode("CC1");
    toFlash.addFile("image.kap", "image.kap");
    Drovane::Requests::WriteCard flash;
    flash.setOperationCode("op-flash");
    flash.setFiles2Write(toFlash);
    hub_->submit(flash);
    // Progress for the cartridge names the source file in the download folder, not a path on the
    // card as for the SD slot.
    const std::string source = downloads_ + "/CC1/image.kap";
    // Here the count is reported before each block, so it starts at 0 and ends at 32768, and no
    // line shows the full 40000.
    EXPECT_EQ(collector_.takeUntil("WriteCard"),
              (Lines{"WriteCardInit 40000 copying", "WriteCardProgress 0 " + source + " copying",
                     "WriteCardProgress 32768 " + source + " copying", "WriteCard success"}));

    // This list carries no device; the programmer is named on the request alone.
    Drovane::Files2Verify flashVerify;
    flashVerify.setSlot(Drovane::SlotInfo::SLOT_NAME_TQC);
    flashVerify.setCartridgeCode("CC1");
    flashVerify.addFile(0, "image.kap", "image.kap");
    Drovane::Requests::VerifyCard verifyFlash;
    verifyFlash.setOperationCode("op-flash-verify");
    verifyFlash.setDevice(DEVICE);
    verifyFlash.setSlot(Drovane::SlotInfo::SLOT_NAME_TQC);
    verifyFlash.setFiles2Verify(flashVerify);
    hub_->submit(verifyFlash);
    EXPECT_EQ(collector_.takeUntil("VerifyCard").back(), "VerifyCard success");

    // No file is added, because the slot is checked as a whole. The handler still has to announce
    // the 40000 bytes of the image written above, and progress shows the slot name tqc where a
    // path would stand.
    Drovane::Files2Checksum flashChecksum;
    flashChecksum.setDevice(DEVICE);
    flashChecksum.setSlot(Drovane::SlotInfo::SLOT_NAME_TQC);
    Drovane::Requests::ChecksumCard checksumFlash;
    checksumFlash.setOperationCode("op-flash-checksum");
    checksumFlash.setFiles2Checksum(flashChecksum);
    hub_->submit(checksumFlash);
    EXPECT_EQ(collector_.takeUntil("ChecksumCard"),
              (Lines{"ChecksumCardInit 40000 checking", "ChecksumCardProgress 32768 tqc checksumming",
                     "ChecksumCard success"}));

    Drovane::Files2Erase flashErase;
    flashErase.setDevice(DEVICE);
    flashErase.setSlot(Drovane::SlotInfo::SLOT_NAME_TQC);
    Drovane::Requests::EraseCard eraseFlash;
    eraseFlash.setOperationCode("op-flash-erase");
    eraseFlash.setFiles2Erase(flashErase);
    hub_->submit(eraseFlash);
    const Lines erased = collector_.takeUntil("EraseCard");
    // The erase covers 4194304 bytes, not just the 40000 that were written.
    EXPECT_EQ(erased.front(), "EraseCardInit 4194304 erasing");
    // One Init line, 64 lines in between and the final one. 4194304 / 64 gives 65536 bytes for
    // each line in between.
    EXPECT_EQ(erased.size(), 66u);
    EXPECT_EQ(erased.back(), "EraseCard success");
    // The same request once more, now on the erased cartridge: the checksum that matched before
    // has to fail, which shows that the erase reached the stored image.
    hub_->submit(checksumFlash);
    EXPECT_EQ(collector_.takeUntil("ChecksumCard").back(), "ChecksumCard fail Checksum mismatch");
}

}  // namespace
