// The card-reader operations on a real card volume: a small file-system image, loop-mounted
// on the card folder and listed in the drive table as a removable card ("mounted": the
// volume calls run for real). Verify and checksum must read what the medium holds: a byte
// changed in the image behind the file system is found. Where loop mounts (or a file
// system) are not available here the test says so and is skipped.
#include "HandlerFixture.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Gondal/Win32DriveEnumerator.h"
#include "Gondal/Win32SystemCommand.h"

namespace KordoTest {
namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// Runs a command line (no shell); true when it exits with 0.
bool shell(const std::string& command) {
    Gondal::Win32SystemCommand cmd(command);
    return cmd.wasStarted() && cmd.getExitCode() == 0;
}

bool isMountPoint(const std::string& folder) {
    struct stat inner {}, outer {};
    return ::stat(folder.c_str(), &inner) == 0 && ::stat((folder + "/..").c_str(), &outer) == 0 &&
           inner.st_dev != outer.st_dev;
}

// The file-system kinds cards come with; each runs where this machine can make and mount it.
struct Kind {
    const char* name;
    const char* mkfs;  // the image path is appended
};
const Kind KINDS[] = {{"ext4", "mkfs.ext4 -q -F"}, {"vfat", "mkfs.vfat"}, {"exfat", "mkfs.exfat"}};

class CardVolume : public CardFixture, public ::testing::WithParamInterface<Kind> {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        image_ = temp_ + "/card.img";
        {
            std::ofstream create(image_);
        }
        fs::resize_file(image_, 48u << 20);
        if (!shell(std::string(GetParam().mkfs) + " " + image_)) {
            skip_ = std::string("no ") + GetParam().name + " tools here";
            return;
        }
        if (!shell("mount -o loop " + image_ + " " + card_)) {
            skip_ = std::string("cannot loop-mount ") + GetParam().name + " here (needs root, loop devices and the kernel's file system)";
            return;
        }
        writeFile(driveTable_, "2\t" + card_ + "\tmounted\n3\t" + hdd_ + "\n");
    }
    void TearDown() override {
        if (isMountPoint(card_)) ::umount2(card_.c_str(), MNT_DETACH);
        CardFixture::TearDown();
    }

    Lines write(const std::vector<std::pair<std::string, std::string>>& files, bool eject = false) {
        Drovane::Files2Write list;
        list.setCartridgeCode("CC1");
        list.setNeedsEject(eject);
        for (const auto& file : files) list.addFile(file.first, file.second);
        Drovane::Requests::WriteCard request;
        request.setOperationCode("op1");
        request.setFiles2Write(list);
        return runOp(KordoPlugin::OPERATION_WRITE, request, "WriteCard");
    }
    Lines verify(const std::string& source, const std::string& rel) {
        Drovane::Files2Verify list;
        list.setCartridgeCode("CC1");
        list.addFile(0, source, rel);
        Drovane::Requests::VerifyCard request;
        request.setOperationCode("op1");
        request.setDevice(card_);
        request.setFiles2Verify(list);
        return runOp(KordoPlugin::OPERATION_VERIFY, request, "VerifyCard");
    }
    Lines checksum(const std::string& rel) {
        Drovane::Files2Checksum list;
        list.setDevice(card_);
        list.addFile(rel, 0);
        Drovane::Requests::ChecksumCard request;
        request.setOperationCode("op1");
        request.setFiles2Checksum(list);
        return runOp(KordoPlugin::OPERATION_CHECKSUM, request, "ChecksumCard");
    }
    Lines runOp(KordoPlugin::OperationCode code, Kavel::Event& request, const std::string& tag) {
        recorder_.clear();
        return run(code, request, tag);
    }
    using CardFixture::run;

    // Flips the byte at offset of the file whose content is bytes, in the image itself:
    // the file system and its cache know nothing of it.
    void changeInImage(const std::string& bytes, std::size_t offset) {
        const std::string image = readFile(image_);
        const std::size_t at = image.find(bytes.substr(offset, 64));
        ASSERT_NE(at, std::string::npos) << "chart bytes not found in the image";
        ASSERT_EQ(image.find(bytes.substr(offset, 64), at + 1), std::string::npos);
        const int fd = ::open(image_.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const char changed = static_cast<char>(image[at] ^ 0x5A);
        ASSERT_EQ(::pwrite(fd, &changed, 1, static_cast<off_t>(at)), 1);
        ::close(fd);
    }

    std::string image_;
    std::string skip_;
};

TEST_P(CardVolume, OperationsReadAndWriteTheMedium) {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    const std::string a = chartFile(200000, 1), b = chartFile(70000, 2), newer = chartFile(180000, 3);
    writeFile(downloads_ + "/CC1/a.korb", a);
    writeFile(downloads_ + "/CC1/b.korb", b);
    EXPECT_EQ(write({{"a.korb", "CHARTS/a.korb"}, {"b.korb", "CHARTS/EU/b.korb"}}).back(), "WriteCard success");
    writeFile(downloads_ + "/CC1/a.korb", newer);  // replaces the chart on the card
    EXPECT_EQ(write({{"a.korb", "CHARTS/a.korb"}}).back(), "WriteCard success");
    EXPECT_EQ(readFile(card_ + "/CHARTS/a.korb"), newer);
    EXPECT_EQ(verify("a.korb", "CHARTS/a.korb").back(), "VerifyCard success");
    EXPECT_EQ(checksum("CHARTS/a.korb").back(), "ChecksumCard success");

    Drovane::Files2Read toRead;
    toRead.setDevice(card_);
    toRead.addFile("CHARTS/EU/b.korb", 100, 40);
    Drovane::Requests::ReadFilesFromCard read;
    read.setOperationCode("op1");
    read.setFiles2Read(toRead);
    EXPECT_EQ(runOp(KordoPlugin::OPERATION_READ_FILES, read, "ReadFilesFromCard"),
              (Lines{"ReadFilesFromCard success"}));

    Drovane::Requests::CardInfo info;
    info.setOperationCode("op1");
    info.setDevice(card_);
    EXPECT_EQ(runOp(KordoPlugin::OPERATION_CARD_INFO, info, "CardInfo"), (Lines{"CardInfo success"}));
    Lines listed;
    const auto answer = recorder_.last<Drovane::Responses::CardInfo>();
    ASSERT_TRUE(answer);
    for (const auto& file : answer->getFiles()) {
        if (file.getPath().find("lost+found") == std::string::npos)
            listed.push_back(file.getPath() + "=" + file.getSize());
    }
    EXPECT_EQ(listed, (Lines{card_ + "/CHARTS/a.korb=180000", card_ + "/CHARTS/EU/b.korb=70000"}));

    Drovane::Files2Erase toErase;
    toErase.setDevice(card_);
    toErase.addFile("CHARTS/EU/b.korb");
    Drovane::Requests::EraseCard erase;
    erase.setOperationCode("op1");
    erase.setFiles2Erase(toErase);
    EXPECT_EQ(runOp(KordoPlugin::OPERATION_ERASE, erase, "EraseCard").back(), "EraseCard success");
    EXPECT_FALSE(exists(card_ + "/CHARTS/EU"));

    // The medium goes bad behind the file system's back: verify and checksum see it.
    changeInImage(newer, 5000);
    EXPECT_EQ(verify("a.korb", "CHARTS/a.korb").back(), "VerifyCard verify_mismatch Verify mismatch");
    EXPECT_TRUE(log_->contains("Verify mismatch between " + downloads_ + "/CC1/a.korb and " + card_ +
                               "/CHARTS/a.korb at address 0"));
    EXPECT_EQ(checksum("CHARTS/a.korb").back(), "ChecksumCard checksum_mismatch Checksum mismatch");
}

TEST_P(CardVolume, EjectDismountsTheVolume) {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    writeFile(downloads_ + "/CC1/a.korb", chartFile(1000, 4));
    EXPECT_EQ(write({{"a.korb", "a.korb"}}, true).back(), "WriteCard success");
    EXPECT_FALSE(isMountPoint(card_));
    for (const auto& drive : Gondal::Win32DriveEnumerator::listDrives()) EXPECT_NE(drive.root, card_);
    // What was written is on the image: mounted again, the card holds it.
    ASSERT_TRUE(shell("mount -o loop " + image_ + " " + card_));
    EXPECT_EQ(readFile(card_ + "/a.korb"), chartFile(1000, 4));
}

INSTANTIATE_TEST_SUITE_P(Kinds, CardVolume, ::testing::ValuesIn(KINDS),
                         [](const ::testing::TestParamInfo<Kind>& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace KordoTest
