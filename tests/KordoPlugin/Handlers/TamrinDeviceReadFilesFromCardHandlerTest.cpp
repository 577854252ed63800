// The programmer's read files through the real chain: byte ranges of SD-card files in
// request order, and failures.
#include "ProgrammerFixture.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Ruvel/Utils/Base64.h"

namespace TamrinTest {
namespace {

class ReadFiles : public ProgrammerFixture {
protected:
    // A byte range of one card file: where it starts and how many bytes it takes.
    struct Slice {
        std::string path;
        std::uint32_t offset;
        std::uint32_t length;
    };
    // Sends the slices as one request, waits for the run to end and returns the recorded answer,
    // or null if there is none; callers check for null before using it.
    std::unique_ptr<Drovane::Responses::ReadFilesFromCard> read(const std::string& slot,
                                                                const std::vector<Slice>& slices) {
        Drovane::Files2Read list;
        list.setSlot(slot);
        for (const auto& slice : slices) list.addFile(slice.path, slice.offset, slice.length);
        Drovane::Requests::ReadFilesFromCard request;
        request.setFiles2Read(list);
        run(KordoPlugin::OPERATION_READ_FILES, request, "ReadFilesFromCard");
        return recorder_.last<Drovane::Responses::ReadFilesFromCard>();
    }
};

TEST_F(ReadFiles, SlicesAreAnsweredInRequestOrder) {
    insertSd();
    std::string a;
    // Makes the value of a byte equal to its position, so the expected Base64 can be worked out by
    // hand: offset 96 gives 0x60 to 0x63, which is "YGFiYw==".
    for (int i = 0; i < 100; ++i) a += static_cast<char>(i);
    writeFile(sdRoot_ + "/a.kap", a);
    const std::string big = pattern(100000, 4);
    writeFile(sdRoot_ + "/big.kap", big);
    open();
    // The file has 100 bytes, so 96 + 5 = 101 passes its end, while 96 + 4 just fits. The first is
    // left out of the answer without failing the rest. An empty slice of a file that doesn't exist
    // is answered with empty content. The 70000 bytes of the last slice are more than a 16-bit
    // length can hold.
    auto answer = read(SD, {{"\\a.kap", 0, 4},
                            {"\\a.kap", 96, 5},
                            {"\\nope.kap", 0, 0},
                            {"\\a.kap", 96, 4},
                            {"\\big.kap", 1000, 70000}});
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->getError().isSuccess());
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& file : answer->getFilesRead().getFiles()) got.emplace_back(file.getPath(), file.getContent());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"\\a.kap", "AAECAw=="},
                       {"\\nope.kap", ""},
                       {"\\a.kap", "YGFiYw=="},
                       {"\\big.kap", Ruvel::Utils::base64_encode(big.substr(1000, 70000))}}));
    // One entry, for the slice that ends at 101.
    EXPECT_EQ(log_->count("Requested to read beyond eof"), 1);
}

TEST_F(ReadFiles, FailuresAnswerAnEmptyListWithTheirCodes) {
    insertSd();
    insertNor();
    writeFile(sdRoot_ + "/a.kap", pattern(100, 5));
    open();
    // The slot holds a cartridge, so the refusal is about the kind of slot and not about an empty
    // one.
    auto flash = read(TQC, {{"\\a.kap", 0, 4}});
    ASSERT_NE(flash, nullptr);
    EXPECT_EQ(flash->getError().getCode(), "read_card_error");
    EXPECT_EQ(flash->getError().getDescr(), "Error while reading files");
    EXPECT_TRUE(log_->contains("Caught Kordo exception: " + TQC + " is not a media slot, can't read files"));

    // A path leaving the card is refused before the programmer hears of the request.
    for (const char* path : {"\\..\\x.kap", "../x.kap", "\\a\\..\\..\\x.kap", ".."}) {
        // Forgets earlier traffic, so the check below covers this request alone.
        programmer_->clearTransfers();
        // The good slice stands first. With no transfer seen, the paths must all have been checked
        // before the first one was read.
        auto outside = read(SD, {{"\\a.kap", 0, 4}, {path, 0, 4}});
        ASSERT_NE(outside, nullptr);
        EXPECT_EQ(outside->getError().getCode(), "read_card_error") << path;
        EXPECT_TRUE(outside->getFilesRead().getFiles().empty());
        EXPECT_TRUE(programmer_->transfers().empty()) << path;
    }
    EXPECT_TRUE(log_->contains("Caught Kordo exception: Path outside the card: \\..\\x.kap"));

    // The good slice is read first here, yet the answer holds no files: a failure drops what was
    // already read. Unlike the empty slice of the same missing path above, this one asks for 4
    // bytes and so needs the file.
    auto missing = read(SD, {{"\\a.kap", 0, 4}, {"\\nope.kap", 0, 4}});
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->getError().getCode(), "device_error");
    EXPECT_TRUE(missing->getFilesRead().getFiles().empty());
}

}  // namespace
}  // namespace TamrinTest
