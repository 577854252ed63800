// Card operations through the built KordoPlugin.so never leave the card and never hang on
// what is not a file: symbolic links on a card (to a folder or a file outside it) are not
// followed by any operation, FIFOs, sockets and device files are treated like missing
// files, and sources reached through links are not read.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "Drovane/Drovane.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "PluginRoad.h"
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

// Runs requests through the hub against a card folder that has a sibling folder outside it. Each
// helper fills in one request, submits it and returns the answer lines collected up to that
// operation's final tag, so a test can compare the whole exchange or just its last line.
class OffTheCard : public KordoTest::PluginRoadTest {
protected:
    OffTheCard() : PluginRoadTest(KORDO_PLUGIN_PATH) {}
    void SetUp() override {
        fs::create_directories(card_ + "/CHARTS");
        fs::create_directories(outside_);
        openRoad("2\t" + card_ + "\n");

        writeFile(outside_ + "/secret.korb", secret_);
        writeFile(card_ + "/CHARTS/real.korb", real_);
        writeFile(downloads_ + "/CC1/secret.korb", secret_);
        writeFile(downloads_ + "/CC1/new.korb", fresh_);
        // Ends the setup with a device enumeration; if this fails, the test body is not run.
        ASSERT_EQ(enumerate(), (Lines{"EnumerateDevices success"}));
    }

    Lines readFiles(const std::string& rel) {
        Drovane::Files2Read files;
        files.setDevice(card_);
        files.addFile(rel, 0, 4);
        return submitRead(files);
    }
    Lines checksum(const std::string& rel) {
        Drovane::Files2Checksum files;
        files.setDevice(card_);
        files.addFile(rel, 0);
        Drovane::Requests::ChecksumCard checksum;
        checksum.setOperationCode("op-checksum");
        checksum.setFiles2Checksum(files);
        hub_->submit(checksum);
        return collector_.takeUntil("ChecksumCard");
    }
    // source is looked up in the download folder under the cartridge code, here downloads_/CC1,
    // and rel on the card. The two can therefore fail separately, with different answers.
    Lines verify(const std::string& source, const std::string& rel) {
        Drovane::Files2Verify files;
        files.setCartridgeCode("CC1");
        files.addFile(0, source, rel);
        Drovane::Requests::VerifyCard verify;
        verify.setOperationCode("op-verify");
        verify.setDevice(card_);
        verify.setFiles2Verify(files);
        hub_->submit(verify);
        return collector_.takeUntil("VerifyCard");
    }
    Lines erase(const std::string& rel) {
        Drovane::Files2Erase files;
        files.setDevice(card_);
        files.addFile(rel);
        Drovane::Requests::EraseCard erase;
        erase.setOperationCode("op-erase");
        erase.setFiles2Erase(files);
        hub_->submit(erase);
        return collector_.takeUntil("EraseCard");
    }
    Lines write(const std::string& source, const std::string& rel) {
        Drovane::Files2Write files;
        files.setDevice(card_);
        files.setCartridgeCode("CC1");
        files.addFile(source, rel);
        Drovane::Requests::WriteCard write;
        write.setOperationCode("op-write");
        write.setFiles2Write(files);
        hub_->submit(write);
        return collector_.takeUntil("WriteCard");
    }
    // The card-info file list, "path=size" each.
    Lines cardInfo() { return listCard(card_); }

    // Every reading or erasing operation on rel fails as it does for a missing file.
    void expectTreatedAsMissing(const std::string& rel) {
        // For reading, checksum and erase the failure must be the one and only line.
        EXPECT_EQ(readFiles(rel), (Lines{"ReadFilesFromCard fail Unexpected exception"})) << rel;
        EXPECT_EQ(checksum(rel), (Lines{"ChecksumCard fail Unexpected exception"})) << rel;
        // secret.korb does exist among the downloads, so the failure comes from the card side; a
        // missing source would be answered with file_not_found. Lines before the last are left
        // open.
        EXPECT_EQ(verify("secret.korb", rel).back(), "VerifyCard fail Unexpected exception") << rel;
        // Erasing comes last because a wrongly successful erase would remove the entry the other
        // checks need.
        EXPECT_EQ(erase(rel), (Lines{"EraseCard fail Unexpected exception"})) << rel;
    }

    // These initialisers run before SetUp, which already needs the paths and contents. The base
    // class must have set temp_ by then.
    const std::string card_ = temp_ + "/card", outside_ = temp_ + "/outside";
    // Different sizes and seeds keep the three contents apart, so a mix-up shows in a comparison,
    // and the 2000 in the card-info lines can only be real_.
    const std::string secret_ = chartFile(3000, 7), real_ = chartFile(2000, 8),
                      fresh_ = chartFile(1000, 9);
};

// Covers a linked folder in the card's root, a linked file, and a linked folder one level further
// down.
TEST_F(OffTheCard, LinksOnTheCardAreNeverFollowed) {
    fs::create_directory_symlink(outside_, card_ + "/LNK");
    fs::create_symlink(outside_ + "/secret.korb", card_ + "/file.korb");
    fs::create_directory_symlink(outside_, card_ + "/CHARTS/deeper");

    for (const char* rel : {"LNK/secret.korb", "file.korb", "CHARTS/deeper/secret.korb"})
        expectTreatedAsMissing(rel);
    // One line per file found, so a listing that went through LNK or deeper would add secret.korb
    // with its 3000 bytes.
    EXPECT_EQ(cardInfo(), (Lines{"CardInfo success", card_ + "/CHARTS/real.korb=2000"}));

    // A write into a linked folder creates nothing outside; a write onto a linked name
    // replaces the link itself.
    EXPECT_EQ(write("new.korb", "LNK/new.korb").back(),
              "WriteCard directory_create_error Unable to create directory");
    // Here a folder x would have to be made beneath the link, so the refusal must also cover the
    // creation of folders.
    EXPECT_EQ(write("new.korb", "CHARTS/deeper/x/new.korb").back(),
              "WriteCard directory_create_error Unable to create directory");
    EXPECT_EQ(write("new.korb", "file.korb").back(), "WriteCard success");
    // Success alone would not tell the two outcomes apart: written through the link, file.korb
    // would read as fresh_ as well, but would still be a link and secret.korb would be
    // overwritten.
    EXPECT_FALSE(fs::is_symlink(card_ + "/file.korb"));
    EXPECT_EQ(readFile(card_ + "/file.korb"), fresh_);

    // Nothing outside was read into an answer, changed, added or deleted.
    EXPECT_EQ(readFile(outside_ + "/secret.korb"), secret_);
    std::vector<std::string> outside;
    // A write that followed either folder link would leave new.korb or x in this list.
    for (const auto& entry : fs::directory_iterator(outside_)) outside.push_back(entry.path().filename());
    EXPECT_EQ(outside, (std::vector<std::string>{"secret.korb"}));
    // The refused erase and write through LNK must leave the link itself in place.
    EXPECT_TRUE(fs::is_symlink(card_ + "/LNK"));
}

// A linked file, a file in a linked folder and a FIFO are each answered like a source that is not
// there, before any writing or verifying starts.
TEST_F(OffTheCard, SourcesReachedThroughLinksAreNotRead) {
    fs::create_symlink(outside_ + "/secret.korb", downloads_ + "/CC1/linked.korb");
    fs::create_directory_symlink(outside_, downloads_ + "/CC1/sub");
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain open
    // of this source would hang the test.
    ASSERT_EQ(::mkfifo((downloads_ + "/CC1/pipe.korb").c_str(), 0600), 0);
    for (const char* source : {"linked.korb", "sub/secret.korb", "pipe.korb"}) {
        EXPECT_EQ(write(source, "CHARTS/x.korb"),
                  (Lines{"WriteCard file_not_found Files not found, write not started"}))
            << source;
        // The card file exists, so the source is the sole reason for the refusal.
        EXPECT_EQ(verify(source, "CHARTS/real.korb"),
                  (Lines{"VerifyCard file_not_found Files not found, verify not started"}))
            << source;
    }
    // Not even an empty target may remain after the three refused writes.
    EXPECT_FALSE(fs::exists(card_ + "/CHARTS/x.korb"));
}

TEST_F(OffTheCard, FifosSocketsAndDevicesAreNotFilesAndNeverBlock) {
    // Collects the names that could really be created; the pipe is required, the socket and the
    // device are added where possible.
    std::vector<std::string> specials = {"pipe"};
    ASSERT_EQ(::mkfifo((card_ + "/pipe").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sockPath = card_ + "/sock";
    // sun_path has a small fixed size, so a long temporary path drops the socket case. The strict
    // comparison leaves room for the closing zero, which the zeroed structure supplies.
    if (sockPath.size() < sizeof address.sun_path) {
        std::copy(sockPath.begin(), sockPath.end(), address.sun_path);
        // bind is what creates the socket's entry in the folder; no listening is needed for that.
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        specials.push_back("sock");
    }
    // A character device (the null device's numbers) where this user may make one.
    if (::mknod((card_ + "/dev").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) specials.push_back("dev");

    for (const auto& rel : specials) expectTreatedAsMissing(rel);
    EXPECT_EQ(cardInfo(), (Lines{"CardInfo success", card_ + "/CHARTS/real.korb=2000"}));
    // Checks the entry without opening it: the erase attempts must have left all of them where
    // they were.
    for (const auto& rel : specials) EXPECT_TRUE(fs::exists(fs::symlink_status(card_ + "/" + rel))) << rel;
    ::close(sock);

    // The card still answers.
    EXPECT_EQ(readFiles("CHARTS/real.korb"), (Lines{"ReadFilesFromCard success"}));
}

}  // namespace
