// The programmer's write through the real chain: flash images on NOR and NAND cartridges
// (held-back first block, bad blocks, small NAND blocks), SD-card files under staging
// names, the source search and failures.
#include "ProgrammerFixture.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "Common/TamrinDeviceLib.h"
#include "Drovane/Requests.h"

namespace TamrinTest {
namespace {

// Reads the target address from the first four bytes of a write request's data, lowest byte first:
// 00 08 00 00 is 2048. Data that is too short gives 0xFFFFFFFF, which matches no address expected
// here. The top byte is widened before the shift, so a value above 0x7F doesn't run into the sign
// bit of an int.
std::uint32_t addressOf(const usbsim::SimProgrammer::Transfer& request) {
    const auto& stage = request.dataOut;
    if (stage.size() < 4) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(stage[0]) | stage[1] << 8 | stage[2] << 16 |
           static_cast<std::uint32_t>(stage[3]) << 24;
}

class Write : public ProgrammerFixture {
protected:
    // The last argument lists further folders for the source search; it stays empty where the
    // sources lie in the download folder.
    Lines write(const std::string& slot,
                const std::vector<std::pair<std::string, std::string>>& files,
                const std::vector<std::string>& paths = {}) {
        auto write = writeRequest(slot, files, paths);
        return run(KordoPlugin::OPERATION_WRITE, write, "WriteCard");
    }
    // Puts a source file where the write looks for it and returns its bytes for comparison with
    // the card. Different seeds keep the files of one test apart.
    std::string image(const std::string& name, std::size_t size, unsigned seed) {
        const std::string bytes = pattern(size, seed);
        writeFile(downloads_ + "/C1/" + name, bytes);
        return bytes;
    }
    // For flash, bytes is the start address of the chunk just written. For SD files it is the
    // total written so far over all files.
    static std::string progress(std::uint64_t bytes, const std::string& item) {
        return "WriteCardProgress " + std::to_string(bytes) + " " + item + " copying";
    }
};

TEST_F(Write, EmptyListEndsAtOnceWithoutTouchingTheProgrammer) {
    insertNor();
    open();
    EXPECT_EQ(write(TQC, {}), (Lines{"WriteCard file_not_found Files not found, write not started"}));
    EXPECT_TRUE(programmer_->transfers().empty());
}

TEST_F(Write, NorImageIsWrittenWithItsFirstBlockLast) {
    auto card = insertNor();
    const std::string bytes = image("img.kap", 32768, 1);
    open();
    EXPECT_EQ(write(TQC, {{"img.kap", "img.kap"}}),
              (Lines{"WriteCardInit 32768 copying", progress(0, source("img.kap")), "WriteCard success"}));
    EXPECT_EQ(bytesOf(card->bytes(0, 32768)), bytes);
    const auto writes = programmer_->requests(Cmd::WriteBuf);
    ASSERT_EQ(writes.size(), 2u);
    // The first 2048 bytes are held back: 32768 - 2048 = 30720 bytes go to address 2048 first, and
    // the start of the image follows at the end. Until then the card has no valid beginning, so a
    // broken write can't pass for a whole image.
    EXPECT_EQ(addressOf(writes[0]), 2048u);
    EXPECT_EQ(writes[0].setup.wValue, 30720);
    EXPECT_EQ(addressOf(writes[1]), 0u);
    EXPECT_EQ(writes[1].setup.wValue, 2048);
    // The 32768 bytes lie in a single sector of 65536, so one erase is enough, and the late write
    // of the first 2048 bytes must not cause another.
    EXPECT_EQ(programmer_->count(Cmd::EraseSector), 1);
}

TEST_F(Write, FlashGetsOnlyTheFirstFileInChunks) {
    auto card = insertNor();
    // One byte more than a chunk, so a second chunk with a single byte is needed, reported at
    // 32768. Init gives 32769 and not 32869: the second file isn't counted.
    const std::string bytes = image("img.kap", 32769, 2);
    image("other.kap", 100, 3);
    open();
    EXPECT_EQ(write(TQC, {{"img.kap", "img.kap"}, {"other.kap", "other.kap"}}),
              (Lines{"WriteCardInit 32769 copying", progress(0, source("img.kap")),
                     progress(32768, source("img.kap")), "WriteCard success"}));
    EXPECT_EQ(bytesOf(card->bytes(0, 32769)), bytes);
}

TEST_F(Write, ImageShorterThanTheHeldBackBlockIsWrittenWhole) {
    auto card = insertNor();
    const std::string bytes = image("small.kap", 1000, 4);
    open();
    EXPECT_EQ(write(TQC, {{"small.kap", "small.kap"}}),
              (Lines{"WriteCardInit 1000 copying", progress(0, source("small.kap")), "WriteCard success"}));
    EXPECT_EQ(bytesOf(card->bytes(0, 1000)), bytes);
    EXPECT_EQ(card->bytes(1000, 1), (std::vector<std::uint8_t>{0xFF}));
    const auto writes = programmer_->requests(Cmd::WriteBuf);
    // An image of 1000 bytes fits inside the 2048 held back, so there is nothing to write ahead of
    // it and the single request carries the real length, not 2048.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].setup.wValue, 1000);
}

TEST_F(Write, ImageLargerThanTheCartridgeIsRefusedBeforeAnythingIsErased) {
    programmer_->insertCartridge(0, usbsim::SimCartridge::nor(65536, 0x89A2, 0));
    image("big.kap", 70000, 5);
    open();
    // No Init line is expected: the size is compared with the card before the operation announces
    // itself.
    EXPECT_EQ(write(TQC, {{"big.kap", "big.kap"}}),
              (Lines{"WriteCard write_card_error Error while writing card"}));
    EXPECT_EQ(programmer_->count(Cmd::EraseSector), 0);
    EXPECT_EQ(programmer_->count(Cmd::WriteBuf), 0);
}

TEST_F(Write, NandImageSkipsTheTableBlockAndBadBlocks) {
    auto card = insertNand(8388608, 0x20000, {2});
    const std::string bytes = image("nand.kap", 300000, 6);
    open();
    const Lines lines = write(TQC, {{"nand.kap", "nand.kap"}});
    EXPECT_EQ(lines.front(), "WriteCardInit 300000 copying");
    EXPECT_EQ(lines.back(), "WriteCard success");
    // The image takes 131072 + 131072 + 37856 bytes. Block 0 holds the table and block 2 is bad,
    // so the three parts lie in blocks 1, 3 and 4.
    EXPECT_EQ(bytesOf(card->bytes(1 * 0x20000, 0x20000)), bytes.substr(0, 0x20000));
    EXPECT_EQ(bytesOf(card->bytes(3 * 0x20000, 0x20000)), bytes.substr(0x20000, 0x20000));
    EXPECT_EQ(bytesOf(card->bytes(4 * 0x20000, 300000 - 0x40000)), bytes.substr(0x40000));
    EXPECT_EQ(programmer_->count(Cmd::EraseSector), 1);
    // The held-back start goes out last on NAND too, and here it belongs at the first data block,
    // 0x20000, not at address 0.
    EXPECT_EQ(addressOf(programmer_->requests(Cmd::WriteBuf).back()), 0x20000u);
}

TEST_F(Write, NandBlocksSmallerThanAChunkAreEachWrittenAtTheirOwnPlace) {
    // Logical block 1 lies at physical block 3: block 2 is bad.
    auto card = insertNand(1048576, 16384, {2});
    const std::string bytes = image("small-blocks.kap", 65536, 7);
    open();
    const Lines lines = write(TQC, {{"small-blocks.kap", "small-blocks.kap"}});
    EXPECT_EQ(lines.back(), "WriteCard success");
    // A chunk of 32768 covers two blocks of 16384, and the first chunk's two blocks are not
    // neighbours: they lie at 1 and 3. Written in one piece from block 1, its second half would
    // land in bad block 2.
    EXPECT_EQ(bytesOf(card->bytes(1 * 16384, 16384)), bytes.substr(0, 16384));
    EXPECT_EQ(bytesOf(card->bytes(3 * 16384, 16384)), bytes.substr(16384, 16384));
    // The second chunk's blocks, 4 and 5, are neighbours, so they can be compared in one piece.
    EXPECT_EQ(bytesOf(card->bytes(4 * 16384, 32768)), bytes.substr(32768));
    EXPECT_EQ(card->bytes(2 * 16384, 4), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(Write, SdFilesAreStagedThenRenamed) {
    insertSd();
    const std::string a = image("a.kap", 40000, 8);
    const std::string b = image("b.kap", 10, 9);
    open();
    // Init gives the sum of both files, and progress goes on counting from one file to the next:
    // 40000 after the first, 40010 after the second.
    EXPECT_EQ(write(SD, {{"a.kap", "charts/a.kap"}, {"b.kap", "charts/b.kap"}}),
              (Lines{"WriteCardInit 40010 copying", progress(32768, "\\charts\\a.kap"),
                     progress(40000, "\\charts\\a.kap"), progress(40010, "\\charts\\b.kap"),
                     "WriteCard success"}));
    EXPECT_EQ(readFile(sdRoot_ + "/charts/a.kap"), a);
    EXPECT_EQ(readFile(sdRoot_ + "/charts/b.kap"), b);
    EXPECT_FALSE(std::filesystem::exists(sdRoot_ + "/charts/a.kap_TMP"));
    EXPECT_FALSE(std::filesystem::exists(sdRoot_ + "/charts/b.kap_TMP"));
}

TEST_F(Write, SdFileOfTheSameNameIsReplacedWhenTheProgrammerDoesNotReplaceOnRename) {
    auto sd = insertSd();
    // The card now refuses a rename onto an existing name, so the old chart has to be moved out of
    // the way before the new one can take its place.
    sd->renameReplaces = false;
    writeFile(sdRoot_ + "/charts/a.kap", "old chart");
    const std::string a = image("a.kap", 5000, 10);
    open();
    EXPECT_EQ(write(SD, {{"a.kap", "\\charts\\a.kap"}}).back(), "WriteCard success");
    EXPECT_EQ(readFile(sdRoot_ + "/charts/a.kap"), a);
    EXPECT_FALSE(std::filesystem::exists(sdRoot_ + "/charts/a.kap_TMP"));
}

// A card that refuses the renames a replacement needs keeps the earlier chart: it is moved
// aside only for the rename and put back when that fails.
TEST_F(Write, SdReplacementThatCannotBeRenamedKeepsTheEarlierChart) {
    using Fault = usbsim::SimProgrammer::Fault;
    // In the second case two renames pass and the third fails, when the old chart has already been
    // moved aside. The fault strikes once, so the rename that puts the old chart back goes
    // through.
    const struct {
        const char* name;
        bool renameReplaces;
        int refused;       // renames the card refuses (-1: every one)
        int failAfter;     // rename requests let through before one fails (-1: none fails)
    } cases[] = {
        {"every rename refused", true, -1, -1},
        {"the new chart's rename fails after the old one moved aside", false, 0, 2},
    };
    auto sd = insertSd();
    image("a.kap", 5000, 10);
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sd->renameReplaces = c.renameReplaces;
        sd->refusedRenames = c.refused;
        writeFile(sdRoot_ + "/a.kap", "old chart");
        // The card and programmer are shared by both cases, so the old chart, the settings and the
        // faults are set anew in each round.
        programmer_->clearFaults();
        if (c.failAfter >= 0)
            programmer_->addFault({Fault::Kind::FailControl, tamrin::codeOf(Cmd::MediaRenameFile), 0, 1,
                                   c.failAfter});
        EXPECT_EQ(write(SD, {{"a.kap", "a.kap"}}).back(),
                  "WriteCard write_card_error Error while writing card");
        EXPECT_EQ(readFile(sdRoot_ + "/a.kap"), "old chart");
        // The new data stays under its staging name, while the name used for moving the old chart
        // aside must be gone again.
        EXPECT_TRUE(std::filesystem::exists(sdRoot_ + "/a.kap_TMP"));
        EXPECT_FALSE(std::filesystem::exists(sdRoot_ + "/a.kap_OLD"));
        // Removed so that the next round's check finds its own staging file and not this one.
        std::filesystem::remove(sdRoot_ + "/a.kap_TMP");
    }
}

// The device-list refresh and the operation share one command layer.
TEST_F(Write, PingsFromAnotherThreadNeverFallBetweenARequestAndItsTransfer) {
    insertNor();
    // 2 MiB is 64 chunks, which leaves the pings many chances to fall between a request and its
    // data.
    const std::string bytes = image("img.kap", 2 * 1024 * 1024, 13);
    open();
    auto write = writeRequest(TQC, {{"img.kap", "img.kap"}});
    std::atomic<bool> done{false};
    std::atomic<int> pings{0};
    std::promise<void> pinging;
    std::thread pinger([&] {
        while (!done) {
            // Counts successful pings. The promise is fulfilled at the first one alone, because a
            // second set_value would throw.
            if (device_->getDeviceLib().zelPing() == 0 && ++pings == 1) pinging.set_value();
        }
    });
    // The write starts once the pinger is pinging (a busy machine may start that thread late).
    EXPECT_EQ(pinging.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Lines lines = run(KordoPlugin::OPERATION_WRITE, write, "WriteCard");
    // Set before the join, since the pinger loops until it sees this.
    done = true;
    pinger.join();
    EXPECT_EQ(lines.back(), "WriteCard success");
    EXPECT_GT(pings.load(), 0);
    const auto transfers = programmer_->transfers();
    int split = 0;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        // A request of the read or write shape is answered by the very next transfer.
        if (transfers[i].control && !transfers[i].setup.in() &&
            (i + 1 == transfers.size() || transfers[i + 1].control))
            ++split;
    }
    EXPECT_EQ(split, 0);
    EXPECT_EQ(bytesOf(programmer_->cartridge(0)->bytes(0, 2 * 1024 * 1024)), bytes);
}

TEST_F(Write, BusyProgrammerCountsAsPresentWithoutAPing) {
    insertNor();
    image("img.kap", 100000, 14);
    open();
    EXPECT_TRUE(device_->isAvailable());
    // The first question costs one ping, seen as one GetLastResult request. The count must still
    // be 1 when the question is asked again while the programmer is busy.
    EXPECT_EQ(programmer_->count(Cmd::GetLastResult), 1);
    // Holds the write inside the programmer, so that the operation is surely running when
    // isAvailable() is called.
    programmer_->setGate(Cmd::WriteBuf);
    auto write = writeRequest(TQC, {{"img.kap", "img.kap"}});
    start(KordoPlugin::OPERATION_WRITE, write);
    ASSERT_TRUE(programmer_->waitAtGate());
    EXPECT_TRUE(device_->isAvailable());
    EXPECT_EQ(programmer_->count(Cmd::GetLastResult), 1);
    programmer_->releaseGate();
    ASSERT_TRUE(recorder_.waitFor("WriteCard"));
    waitUntilReady();
    EXPECT_EQ(recorder_.lines().back(), "WriteCard success");
}

TEST_F(Write, RefusedChunkEndsWithWriteCardError) {
    insertNor();
    image("img.kap", 32768, 13);
    open();
    // Makes the programmer answer 12 to every question about a write's result. The first write
    // goes to address 2048, behind the held-back start, so that is the address in the log.
    // Progress follows a written chunk, so none is expected.
    programmer_->addFault({usbsim::SimProgrammer::Fault::Kind::ReplyWord, tamrin::codeOf(Cmd::GetWriteResult), 12, -1});
    EXPECT_EQ(write(TQC, {{"img.kap", "img.kap"}}),
              (Lines{"WriteCardInit 32768 copying", "WriteCard write_card_error Error while writing card"}));
    EXPECT_TRUE(log_->contains("Caught Kordo exception: zelPutBuf physical address2048 returned error 12\n"
                               "..\\..\\src\\Handlers\\KordoPluginTamrinDeviceWriteCardHandler\n"
                               "KordoPlugin::TamrinDeviceWriteCardHandler::writeFlashCard\n"));
}

TEST_F(Write, SourcesAreSearchedInVersionFolderAndOnFixedDrives) {
    insertSd();
    writeFile(downloads_ + "/C1v2/v.kap", "from the version folder");
    writeFile(hdd_ + "/second/d.kap", "from a fixed drive");
    open();
    // The folder "first" was never created, so the search must go on to "second". The file v.kap
    // is found without these folders.
    EXPECT_EQ(write(SD, {{"v.kap", "v.kap"}, {"d.kap", "d.kap"}}, {"first", "second"}).back(),
              "WriteCard success");
    EXPECT_EQ(readFile(sdRoot_ + "/v.kap"), "from the version folder");
    EXPECT_EQ(readFile(sdRoot_ + "/d.kap"), "from a fixed drive");
    // The drives are listed once, although two folders are searched.
    EXPECT_EQ(log_->count("Found 1 drives"), 1);
}

TEST_F(Write, SourceFoundNowhereOrLeavingItsFolderEndsBeforeInit) {
    insertSd();
    // A real file, so the refusal below is due to the path that climbs out and not to a file that
    // isn't there.
    writeFile(temp_ + "/secret.kap", "not a chart");
    open();
    EXPECT_EQ(write(SD, {{"x.kap", "x.kap"}}),
              (Lines{"WriteCard file_not_found Files not found, write not started"}));
    EXPECT_TRUE(log_->contains("Unable to find file x.kap"));
    EXPECT_TRUE(log_->contains("Something went wrong while loading paths!"));
    EXPECT_EQ(write(SD, {{"../../secret.kap", "s.kap"}}).back(),
              "WriteCard file_not_found Files not found, write not started");
    // Covers both writes: the sources are settled before the programmer is asked for anything.
    EXPECT_TRUE(programmer_->transfers().empty());
}

}  // namespace
}  // namespace TamrinTest
