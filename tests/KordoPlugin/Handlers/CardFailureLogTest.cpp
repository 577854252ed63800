// Failed card operations through the built KordoPlugin.so say in the log which file failed
// and the system's reason, while their answers keep their codes and texts: a write onto a
// full card, a replace without room beside the old chart, a card pulled out mid-write, and
// a checksum, verify, erase or read of a file that is not on the card.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CardImage.h"
#include "Drovane/Drovane.h"
#include "Drovane/Requests.h"
#include "LogCapture.h"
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

constexpr std::uint64_t BLOCK = 16u << 20;  // the handlers' block: one progress answer each

class CardFailureLog : public KordoTest::PluginRoadTest {
protected:
    CardFailureLog() : PluginRoadTest(KORDO_PLUGIN_PATH) {}
    // An empty folder: a FUSE driver mounts on nothing else.
    void SetUp() override { fs::create_directories(card_); }
    void TearDown() override {
        PluginRoadTest::TearDown();  // the plug-in lets go of the card first
        if (image_) {
            image_->unmount();
            fs::remove(image_->image());
        }
    }

    // The card a mounted image of kind; false (with why) when this machine cannot make one.
    bool mountCard(const TestSupport::CardKind& kind, std::uint64_t size, std::string& why) {
        const std::string images = fs::is_directory("/dev/shm") ? "/dev/shm" : temp_;
        image_ = std::make_unique<TestSupport::CardImage>(
            kind, images + "/fail-" + fs::path(temp_).filename().string() + ".img", card_, size);
        why = image_->reason();
        if (!why.empty()) return false;
        fs::create_directories(card_ + "/CHARTS");
        openRoad("2\t" + card_ + "\tmounted\n");
        return enumerate() == Lines{"EnumerateDevices success"};
    }
    void plainCard() {
        fs::create_directories(card_ + "/CHARTS");
        openRoad("2\t" + card_ + "\n");
        ASSERT_EQ(enumerate(), (Lines{"EnumerateDevices success"}));
    }

    std::uint64_t freeOnCard() const {
        struct statvfs fs {};
        ::statvfs(card_.c_str(), &fs);
        return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    }

    // Writes downloads' CC1/<name> to CHARTS/<name>; the answers up to the final one.
    // afterFirstProgress runs on the test's thread once the first progress answer is in.
    Lines write(const std::string& name, const std::function<void()>& afterFirstProgress = {}) {
        Drovane::Files2Write files;
        files.setDevice(card_);
        files.setCartridgeCode("CC1");
        files.addFile(name, "CHARTS/" + name);
        Drovane::Requests::WriteCard write;
        write.setOperationCode("op-write");
        write.setFiles2Write(files);
        hub_->submit(write);
        Lines lines;
        if (afterFirstProgress) {
            lines = collector_.takeUntil("WriteCardProgress");
            afterFirstProgress();
        }
        for (const std::string& line : collector_.takeUntil("WriteCard")) lines.push_back(line);
        return lines;
    }

    // The log line of level 6 that holds text, empty when there is none.
    std::string errorLine(const std::string& text) const {
        for (const std::string& line : log_.lines())
            if (line.find(" 6 ") != std::string::npos && line.find(text) != std::string::npos) return line;
        return std::string();
    }

    KordoTest::LogCapture log_;
    const std::string card_ = temp_ + "/card";
    std::unique_ptr<TestSupport::CardImage> image_;
};

const TestSupport::CardKind& kind(const char* name) {
    for (const auto& kind : TestSupport::CARD_KINDS)
        if (std::string(kind.name) == name) return kind;
    throw std::runtime_error(std::string("no card kind ") + name);
}

// A file asked for that is not on the card: the same "fail" answer as before, and the log
// names the file and says why.
TEST_F(CardFailureLog, FileNotOnTheCardIsNamedWithTheReason) {
    plainCard();
    writeFile(downloads_ + "/CC1/there.korb", chartFile(3000, 1));
    const std::string missing = "CHARTS/missing.korb";
    struct Case {
        const char* operation;
        std::function<Lines()> run;
        Lines answers;
    };
    const std::vector<Case> cases = {
        {"checksum",
         [&] {
             Drovane::Files2Checksum files;
             files.setDevice(card_);
             files.addFile(missing, 0);
             Drovane::Requests::ChecksumCard checksum;
             checksum.setOperationCode("op-checksum");
             checksum.setFiles2Checksum(files);
             hub_->submit(checksum);
             return collector_.takeUntil("ChecksumCard");
         },
         {"ChecksumCard fail Unexpected exception"}},
        {"verify",
         [&] {
             Drovane::Files2Verify files;
             files.setCartridgeCode("CC1");
             files.addFile(0, "there.korb", missing);
             Drovane::Requests::VerifyCard verify;
             verify.setOperationCode("op-verify");
             verify.setDevice(card_);
             verify.setFiles2Verify(files);
             hub_->submit(verify);
             return collector_.takeUntil("VerifyCard");
         },
         {"VerifyCardInit 3000 checking", "VerifyCard fail Unexpected exception"}},
        {"erase",
         [&] {
             Drovane::Files2Erase files;
             files.setDevice(card_);
             files.addFile(missing);
             Drovane::Requests::EraseCard erase;
             erase.setOperationCode("op-erase");
             erase.setFiles2Erase(files);
             hub_->submit(erase);
             return collector_.takeUntil("EraseCard");
         },
         {"EraseCard fail Unexpected exception"}},
        {"read",
         [&] {
             Drovane::Files2Read files;
             files.setDevice(card_);
             files.addFile(missing, 0, 4);
             return submitRead(files);
         },
         {"ReadFilesFromCard fail Unexpected exception"}},
    };
    for (const Case& c : cases) {
        log_.clear();
        EXPECT_EQ(c.run(), c.answers) << c.operation;
        EXPECT_NE(errorLine("::_run: Unexpected exception: Can't open file " + card_ + "/" + missing +
                            ": No such file or directory"),
                  "")
            << c.operation;
    }
}

// A file on the card where a chart's folder must go: the same answer as before, and the
// log names the folder and says why.
TEST_F(CardFailureLog, FolderThatCannotBeMadeIsNamedWithTheReason) {
    plainCard();
    writeFile(card_ + "/CHARTS/GB", "a file, not a folder");
    writeFile(downloads_ + "/CC1/GB/GB1.korb", chartFile(3000, 1));
    const Lines lines = write("GB/GB1.korb");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "WriteCard directory_create_error Unable to create directory");
    const std::string line = errorLine("Unable to create directory tree " + card_ + "/CHARTS/GB: ");
    EXPECT_TRUE(line.find(std::strerror(ENOTDIR)) != std::string::npos ||
                line.find(std::strerror(EEXIST)) != std::string::npos)
        << line;
    EXPECT_EQ(readFile(card_ + "/CHARTS/GB"), "a file, not a folder");
}

// No room on the card: for a chart larger than what is free, and for a new copy of a chart
// that fits alone but not beside the old one. The old copy stays.
TEST_F(CardFailureLog, WriteWithoutRoomSaysNoSpace) {
    std::string why;
    if (!mountCard(kind("ext4"), 16u << 20, why)) GTEST_SKIP() << why;
    const std::uint64_t room = freeOnCard();
    ASSERT_GT(room, 4u << 20);
    // What the bytes are does not matter to a write.
    const std::string old(static_cast<std::size_t>(room * 3 / 5), 'o');
    writeFile(card_ + "/CHARTS/replaced.korb", old);
    struct Case {
        const char* name;
        std::size_t size;
    };
    for (const Case& c : {Case{"full.korb", static_cast<std::size_t>(room + (1u << 20))},
                          Case{"replaced.korb", old.size()}}) {
        writeFile(downloads_ + "/CC1/" + c.name, std::string(c.size, 'n'));
        log_.clear();
        const Lines lines = write(c.name);
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_EQ(lines.back(), "WriteCard file_write_error File write failure") << c.name;
        const std::string line = errorLine("Error while writing file " + card_ + "/CHARTS/" + c.name + ": ");
        EXPECT_NE(line.find("No space left on device"), std::string::npos) << c.name << ": " << line;
        fs::remove(downloads_ + "/CC1/" + c.name);
    }
    EXPECT_EQ(readFile(card_ + "/CHARTS/replaced.korb"), old);
    EXPECT_FALSE(fs::exists(card_ + "/CHARTS/full.korb"));
}

// The card taken out while a chart is written to it (its file system gone under the open
// copy): the write fails as before, and the log says so for that chart.
TEST_F(CardFailureLog, CardPulledMidWriteSaysTheCardIsGone) {
    std::string why;
    if (!mountCard(kind("fat32"), 128u << 20, why)) GTEST_SKIP() << why;
    // Five blocks after the first progress answer: the card goes long before they are on
    // it (they would take seconds through the FUSE driver; the pull takes milliseconds).
    const std::string chart(static_cast<std::size_t>(6 * BLOCK + 1), 'c');
    writeFile(downloads_ + "/CC1/big.korb", chart);
    const Lines lines = write("big.korb", [this] { ASSERT_TRUE(image_->pull()); });
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "WriteCardInit " + std::to_string(chart.size()) + " copying");
    EXPECT_EQ(lines.back(), "WriteCard file_write_error File write failure");
    // The system's words for a FUSE card whose driver is gone: a call that was under way
    // when it went is aborted, a later one finds no driver.
    const std::string line = errorLine("Error while writing file " + card_ + "/CHARTS/big.korb: ");
    EXPECT_TRUE(line.find(std::strerror(ECONNABORTED)) != std::string::npos ||
                line.find(std::strerror(ENOTCONN)) != std::string::npos)
        << line;
}

}  // namespace
