// The card-reader operations on real card volumes, one table of the file systems cards come
// with: an ext4 image loop-mounted by the kernel, and FAT32 and exFAT images mounted through
// FUSE (this kernel has neither), each on the card folder and listed in the drive table as
// a removable card ("mounted": the volume calls run for real). FAT and exFAT have no files
// without a name, so the write names its copies there; their names are case-insensitive and
// refuse some characters; FAT32 files stop below 4 GiB. Where a kind cannot be mounted here
// the test says why and is skipped.
#include "HandlerFixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "CardImage.h"
#include "Gondal/Win32DriveEnumerator.h"
#include "Ruvel/Utils/Base64.h"

namespace KordoTest {
namespace {

using Lines = std::vector<std::string>;
using Files = std::vector<std::pair<std::string, std::string>>;
using TestSupport::CardImage;
using TestSupport::CardKind;
namespace fs = std::filesystem;

class CardVolume : public CardFixture, public ::testing::WithParamInterface<CardKind> {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        // The image in memory where there is a memory file system: the flushes of a card
        // on the shared build disk would wait for everybody's writes.
        const std::string images = fs::is_directory("/dev/shm") ? "/dev/shm" : temp_;
        image_ = std::make_unique<CardImage>(GetParam(), images + "/card-" +
                                                 fs::path(temp_).filename().string() + ".img",
                                             card_, 36u << 20);
        if (!image_->reason().empty()) return;
        writeFile(driveTable_, "2\t" + card_ + "\tmounted\n3\t" + hdd_ + "\n");
        // The enumeration that lists the mounted card notes its root anew.
        device_->noteCardIdentity();
    }
    void TearDown() override {
        if (image_) {
            image_->unmount();
            fs::remove(image_->image());
        }
        CardFixture::TearDown();
    }
    bool caseInsensitive() const { return GetParam().caseInsensitive; }

    Lines write(const Files& files, bool eject = false) {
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
    // The bytes of rel at offset, as read files answers them; "" when it leaves it out.
    std::string read(const std::string& rel, std::uint32_t offset, std::uint32_t length) {
        Drovane::Files2Read toRead;
        toRead.setDevice(card_);
        toRead.addFile(rel, offset, length);
        Drovane::Requests::ReadFilesFromCard request;
        request.setOperationCode("op1");
        request.setFiles2Read(toRead);
        const Lines lines = runOp(KordoPlugin::OPERATION_READ_FILES, request, "ReadFilesFromCard");
        const auto answer = recorder_.last<Drovane::Responses::ReadFilesFromCard>();
        if (lines != Lines{"ReadFilesFromCard success"} || !answer ||
            answer->getFilesRead().getFileCount() != 1) {
            return "";
        }
        return Ruvel::Utils::base64_decode(answer->getFilesRead().getFileAt(0).getContent());
    }
    Lines erase(const std::string& rel) {
        Drovane::Files2Erase toErase;
        toErase.setDevice(card_);
        toErase.addFile(rel);
        Drovane::Requests::EraseCard request;
        request.setOperationCode("op1");
        request.setFiles2Erase(toErase);
        return runOp(KordoPlugin::OPERATION_ERASE, request, "EraseCard");
    }
    Lines runOp(KordoPlugin::OperationCode code, Kavel::Event& request, const std::string& tag) {
        recorder_.clear();
        return run(code, request, tag);
    }
    using CardFixture::run;

    // Flips the byte at offset of the file whose content is bytes, in the image itself (or
    // its loop device, which a FUSE driver on it reads through): the file system and its
    // cache know nothing of it.
    void changeInImage(const std::string& bytes, std::size_t offset) {
        const std::string image = readFile(image_->image());
        const std::size_t at = image.find(bytes.substr(offset, 64));
        ASSERT_NE(at, std::string::npos) << "chart bytes not found in the image";
        ASSERT_EQ(image.find(bytes.substr(offset, 64), at + 1), std::string::npos);
        const int fd = ::open(image_->device().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const char changed = static_cast<char>(image[at] ^ 0x5A);
        ASSERT_EQ(::pwrite(fd, &changed, 1, static_cast<off_t>(at)), 1);
        ::close(fd);
    }
    // A sparse source of size bytes in the download folder.
    void sparseSource(const std::string& name, std::uint64_t size) {
        writeFile(downloads_ + "/CC1/" + name, "");
        fs::resize_file(downloads_ + "/CC1/" + name, size);
    }
    // The card's files (and folders), those of the file system itself left out.
    Lines cardTree() {
        Lines entries;
        for (const std::string& entry : tree(card_))
            if (entry.rfind("lost+found", 0) != 0) entries.push_back(entry);
        return entries;
    }

    std::unique_ptr<CardImage> image_;
};

#define SKIP_WITHOUT_CARD() \
    if (!image_->reason().empty()) GTEST_SKIP() << image_->reason()

TEST_P(CardVolume, OperationsReadAndWriteTheMedium) {
    SKIP_WITHOUT_CARD();
    const std::string a = chartFile(200000, 1), b = chartFile(70000, 2), newer = chartFile(180000, 3);
    writeFile(downloads_ + "/CC1/a.korb", a);
    writeFile(downloads_ + "/CC1/b.korb", b);
    EXPECT_EQ(write({{"a.korb", "CHARTS/a.korb"}, {"b.korb", "CHARTS/EU/b.korb"}}).back(), "WriteCard success");
    writeFile(downloads_ + "/CC1/a.korb", newer);  // replaces the chart on the card
    EXPECT_EQ(write({{"a.korb", "CHARTS/a.korb"}}).back(), "WriteCard success");
    EXPECT_EQ(readFile(card_ + "/CHARTS/a.korb"), newer);
    EXPECT_EQ(verify("a.korb", "CHARTS/a.korb").back(), "VerifyCard success");
    EXPECT_EQ(checksum("CHARTS/a.korb").back(), "ChecksumCard success");
    EXPECT_EQ(read("CHARTS/EU/b.korb", 100, 40), b.substr(100, 40));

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

    EXPECT_EQ(erase("CHARTS/EU/b.korb").back(), "EraseCard success");
    EXPECT_FALSE(exists(card_ + "/CHARTS/EU"));

    // The medium goes bad behind the file system's back: verify and checksum see it.
    changeInImage(newer, 5000);
    EXPECT_EQ(verify("a.korb", "CHARTS/a.korb").back(), "VerifyCard verify_mismatch Verify mismatch");
    EXPECT_TRUE(log_->contains("Verify mismatch between " + downloads_ + "/CC1/a.korb and " + card_ +
                               "/CHARTS/a.korb at address 0"));
    EXPECT_EQ(checksum("CHARTS/a.korb").back(), "ChecksumCard checksum_mismatch Checksum mismatch");
}

TEST_P(CardVolume, EjectDismountsTheVolume) {
    SKIP_WITHOUT_CARD();
    writeFile(downloads_ + "/CC1/a.korb", chartFile(1000, 4));
    EXPECT_EQ(write({{"a.korb", "a.korb"}}, true).back(), "WriteCard success");
    EXPECT_FALSE(CardImage::isMountPoint(card_));
    for (const auto& drive : Gondal::Win32DriveEnumerator::listDrives()) EXPECT_NE(drive.root, card_);
    // What was written is on the image: mounted again, the card holds it.
    ASSERT_TRUE(image_->mount()) << image_->reason();
    EXPECT_EQ(readFile(card_ + "/a.korb"), chartFile(1000, 4));
}

// A chart asked for by a name in other case: on a case-insensitive card it is the same
// chart, which a write replaces (no second chart beside it) and which verify, checksum,
// read files and erase reach; on a case-sensitive one it is another file.
TEST_P(CardVolume, NamesInOtherCase) {
    SKIP_WITHOUT_CARD();
    const std::string chart = chartFile(90000, 5), newer = chartFile(60000, 6);
    writeFile(downloads_ + "/CC1/a.korb", chart);
    ASSERT_EQ(write({{"a.korb", "CHARTS/a.korb"}}).back(), "WriteCard success");

    const Lines reached = {verify("a.korb", "charts/A.KORB").back(), checksum("Charts/a.Korb").back()};
    const std::string bytes = read("CHARTS/A.korb", 1000, 30);
    if (caseInsensitive()) {
        EXPECT_EQ(reached, (Lines{"VerifyCard success", "ChecksumCard success"}));
        EXPECT_EQ(bytes, chart.substr(1000, 30));
    } else {
        EXPECT_EQ(reached, (Lines{"VerifyCard fail Unexpected exception", "ChecksumCard fail Unexpected exception"}));
        EXPECT_EQ(bytes, "");
    }

    writeFile(downloads_ + "/CC1/a.korb", newer);
    EXPECT_EQ(write({{"a.korb", "charts/A.KORB"}}).back(), "WriteCard success");
    const Lines entries = cardTree();
    if (caseInsensitive()) {
        ASSERT_EQ(entries.size(), 2u) << ::testing::PrintToString(entries);
        // (Read by the name listed: FUSE may still hold the old case's name for the
        // replaced file for a moment.)
        EXPECT_EQ(readFile(card_ + "/" + entries[1]), newer);
    } else {
        EXPECT_EQ(entries, (Lines{"CHARTS/", "CHARTS/a.korb", "charts/", "charts/A.KORB"}));
        EXPECT_EQ(readFile(card_ + "/CHARTS/a.korb"), chart);
    }

    EXPECT_EQ(erase("Charts/A.korb").back(), caseInsensitive() ? "EraseCard success" : "EraseCard fail Unexpected exception");
    EXPECT_EQ(cardTree(), caseInsensitive() ? Lines{} : entries);
}

// Two destinations of one write that are one file on a case-insensitive card: the write is
// refused before anything is copied, on every card (cards are FAT or exFAT), naming both.
TEST_P(CardVolume, DestinationsThatDifferOnlyInCaseAreRefused) {
    SKIP_WITHOUT_CARD();
    writeFile(downloads_ + "/CC1/a.korb", chartFile(5000, 7));
    writeFile(downloads_ + "/CC1/b.korb", chartFile(6000, 8));
    ASSERT_EQ(write({{"a.korb", "CHARTS/keep.korb"}}).back(), "WriteCard success");

    EXPECT_EQ(write({{"a.korb", "CHARTS/a.korb"}, {"b.korb", "CHARTS/new.korb"}, {"b.korb", "charts/A.KORB"}}),
              (Lines{"WriteCard write_card_error Two files of the write differ only in case: " + card_ +
                     "/CHARTS/a.korb and " + card_ + "/charts/A.KORB"}));
    EXPECT_EQ(cardTree(), (Lines{"CHARTS/", "CHARTS/keep.korb"}));
    EXPECT_EQ(readFile(card_ + "/CHARTS/keep.korb"), chartFile(5000, 7));
}

// A name the card's file system refuses ends the write with its own error naming the file;
// the log says why, and the card is as it was.
TEST_P(CardVolume, ANameTheCardRefuses) {
    SKIP_WITHOUT_CARD();
    writeFile(downloads_ + "/CC1/a.korb", chartFile(5000, 9));
    for (const std::string name : {"a:b.korb", "a?.korb"}) {
        SCOPED_TRACE(name);
        const Lines lines = write({{"a.korb", "CHARTS/ok.korb"}, {"a.korb", "CHARTS/" + name}});
        if (!caseInsensitive()) {
            EXPECT_EQ(lines.back(), "WriteCard success");
            EXPECT_EQ(readFile(card_ + "/CHARTS/" + name), chartFile(5000, 9));
            continue;
        }
        const std::string target = card_ + "/CHARTS/" + name;
        EXPECT_EQ(lines.back(), "WriteCard write_card_error Unable to create file " + target);
        EXPECT_TRUE(log_->contains("Unable to create file " + target + ": "));
        EXPECT_EQ(cardTree(), (Lines{"CHARTS/"}));
    }
}

// A card that fills up ends the write with a write failure and holds what it held before;
// a source of 4 GiB or more is refused before anything is copied where the card's file
// system cannot hold it (FAT32), and fills any other card. (The card fills with charts
// of 8 MiB: fusefat takes longer for each cluster the larger a file grows.)
TEST_P(CardVolume, AFullCardAndAFileTooLargeForTheCard) {
    SKIP_WITHOUT_CARD();
    writeFile(downloads_ + "/CC1/a.korb", chartFile(5000, 10));
    ASSERT_EQ(write({{"a.korb", "CHARTS/a.korb"}}).back(), "WriteCard success");
    Files tooMany = {{"a.korb", "CHARTS/b.korb"}};
    for (int i = 0; i < 6; ++i) {
        const std::string name = "f" + std::to_string(i) + ".korb";
        sparseSource(name, 8u << 20);
        tooMany.push_back({name, "CHARTS/" + name});
    }
    sparseSource("huge.korb", 4ull << 30);
    const Lines before = cardTree();

    Lines lines = write(tooMany);
    EXPECT_EQ(lines.back(), "WriteCard file_write_error File write failure");
    EXPECT_EQ(cardTree(), before);
    EXPECT_EQ(readFile(card_ + "/CHARTS/a.korb"), chartFile(5000, 10));

    lines = write({{"a.korb", "CHARTS/b.korb"}, {"huge.korb", "CHARTS/huge.korb"}});
    if (GetParam().under4GiB) {
        EXPECT_EQ(lines, (Lines{"WriteCard write_card_error File " + card_ +
                                "/CHARTS/huge.korb is too large for the card: 4294967296 bytes, "
                                "its file system holds files of at most 4294967295 bytes"}));
        EXPECT_TRUE(log_->contains("too large for the card"));
    } else {
        EXPECT_EQ(lines.back(), "WriteCard file_write_error File write failure");
    }
    EXPECT_EQ(cardTree(), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CardVolume, ::testing::ValuesIn(TestSupport::CARD_KINDS),
                         [](const ::testing::TestParamInfo<CardKind>& testInfo) {
                             return std::string(testInfo.param.name);
                         });

}  // namespace
}  // namespace KordoTest
