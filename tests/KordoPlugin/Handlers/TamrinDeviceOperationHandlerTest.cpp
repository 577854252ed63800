// What every programmer operation shares: the card set-up it starts with (slot selection,
// card record, empty slots, the NAND table, and the second flash slot's media lines; driven
// through the checksum, whose answer to a set-up failure is "device_error"), and a stop
// while the programmer holds one of the operation's requests.
#include "ProgrammerFixture.h"

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "BlockedThread.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"

namespace TamrinTest {
namespace {

using Fault = usbsim::SimProgrammer::Fault;

class CardSetUp : public ProgrammerFixture {
protected:
    // Returns the final answer alone; Init and progress lines before it are dropped.
    std::string checksum(const std::string& slot) {
        Drovane::Files2Checksum list;
        list.setSlot(slot);
        Drovane::Requests::ChecksumCard request;
        request.setFiles2Checksum(list);
        return run(KordoPlugin::OPERATION_CHECKSUM, request, "ChecksumCard").back();
    }
};

TEST_F(CardSetUp, FailuresEndWithDeviceErrorAndTheFailingStep) {
    // One way for the set-up to fail. The prepare function runs on a fresh fixture before the
    // device is opened, and logged is the text expected after the exception's "msg = ".
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string slot;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"empty cartridge slot", [] {}, TQC, "zelGetCardInfo returned error -5"},
        {"no SD card", [] {}, SD, "zelMediaDetect returned error 14"},
        {"card record wrong twice",
         [this] {
             insertNor();
             // The fault strikes two reads of the card record, so the second try gets a wrong
             // record as well and the set-up gives up.
             programmer_->addFault({Fault::Kind::BadRecordSum, tamrin::codeOf(Cmd::ReadCardInfo), 0, 2});
         },
         TQC, "zelGetCardInfo returned error 23"},
        {"NAND without a table",
         [this] { insertNand(8388608, 0x20000, {}, 0); }, TQC,
         "zelNandReadTable returned error -7"},
        {"slot selection refused",
         [this] {
             insertNor();
             // The count of -1 keeps the fault on for every slot selection, where the record fault
             // above ends after two.
             programmer_->addFault({Fault::Kind::FailControl, tamrin::codeOf(Cmd::SetSlot), 0, -1});
         },
         TQC, "zelSetSlot 0 returned error -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Googletest calls SetUp once for the whole test, so the loop rebuilds the fixture itself.
        // Without this, cards, faults and log lines of an earlier case would still be there and
        // could satisfy the checks of the next.
        TearDown();
        SetUp();
        c.prepare();
        open();
        EXPECT_EQ(checksum(c.slot), "ChecksumCard device_error Device error");
        EXPECT_TRUE(log_->contains("Caught TamrinDeviceException, msg = " + c.logged)) << c.logged;
        // Ties the failure to the set-up: the same final answer could also come from a later step
        // of the checksum.
        EXPECT_TRUE(log_->contains("KordoPlugin::TamrinDeviceChecksumCardHandler::initializeCard"));
    }
}

TEST_F(CardSetUp, SecondFlashSlotSelectsTheSecondMediaSlotFirst) {
    auto card = usbsim::SimCartridge::nor(4194304, 0x89A2, 0);
    card->setBytes(0, vectorOf(chartFile(1000, 1)));
    programmer_->insertCartridge(1, card);
    open();
    EXPECT_EQ(checksum(FP), "ChecksumCard success");
    std::vector<std::uint8_t> codes;
    // Keeps the request codes of control transfers in the order they were sent; the data transfers
    // between them carry no request code.
    for (const auto& transfer : programmer_->transfers()) {
        if (transfer.control) codes.push_back(transfer.setup.bRequest);
    }
    // Stops the test if fewer than three codes came, because the next check reads codes.begin() +
    // 3.
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(std::vector<std::uint8_t>(codes.begin(), codes.begin() + 3),
              (std::vector<std::uint8_t>{0x74, 0x72, 0x60}));
    EXPECT_EQ(programmer_->requests(Cmd::MediaSetSlot).front().setup.wValue, 4);
    // Flash slots count from 0 in this request: the first slot's failure above is logged as
    // "zelSetSlot 0", and the second slot is 1.
    EXPECT_EQ(programmer_->requests(Cmd::SetSlot).front().setup.wValue, 1);
}

// A stop while the programmer holds the operation's request at a gate: the cancel is
// answered, the operation ends "aborted", and the medium is left as the row says.
class StopDuringAnOperation;
// One operation to be stopped. The test calls arrange before opening the device and check once the
// device is ready again, so check sees the medium in its final state.
struct StopRow {
    const char* name;
    std::function<std::unique_ptr<Kavel::Event>(StopDuringAnOperation&)> arrange;  // media, request
    Cmd gate;
    KordoPlugin::OperationCode operation;
    const char* finalTag;
    Lines answers;         // the start, the cancel's answer, the final answer
    // When true, the test compares the first line and the last two instead of the whole list,
    // since the number of progress lines before the cancel isn't fixed.
    bool progressBetween;  // progress answers may come between the start and the cancel's
    const char* logged;    // nullptr: nothing asked of the log
    std::function<void(StopDuringAnOperation&)> check;
};
// Googletest finds this by the row's type and prints the name; without it a failing row would be
// shown as raw bytes. It has to stay in the same namespace as StopRow.
void PrintTo(const StopRow& row, std::ostream* out) { *out << row.name; }

class StopDuringAnOperation : public ProgrammerFixture,
                              public ::testing::WithParamInterface<StopRow> {
public:
    // A static member so that the lambdas inside it may use the fixture's protected members
    // through Self&, and public so that the instantiation below can call it.
    static std::vector<StopRow> rows();

protected:
    // Kept from arrange to check, so both look at the same cartridge.
    std::shared_ptr<usbsim::SimCartridge> card_;
    std::vector<std::uint8_t> before_;  // the card's bytes the stop must leave alone
};

std::vector<StopRow> StopDuringAnOperation::rows() {
    using Self = StopDuringAnOperation;
    return {
        {"EraseDuringTheNandScanKeepsTheOldTable",
         [](Self& t) {
             // The card starts with a table, and its first page is saved. The gate is on the spare
             // reads of the bad-block scan, so the stop arrives before the format has changed
             // anything.
             t.card_ = t.insertNand(8388608, 0x20000, {3});
             t.before_ = t.card_->bytes(0, 2048);
             return std::make_unique<Drovane::Requests::EraseCard>(eraseRequest(TQC));
         },
         Cmd::ReadSpare, KordoPlugin::OPERATION_ERASE, "EraseCard",
         {"EraseCardInit 8388608 erasing", "CancelOperation success", "EraseCard aborted Erase aborted"},
         true, "Received stop signal",
         [](Self& t) {
             // No erase was sent and the old table is intact, so the cartridge is as usable as it
             // was before the operation.
             EXPECT_EQ(t.programmer_->count(Cmd::EraseSector), 0);
             EXPECT_EQ(t.card_->bytes(0, 2048), t.before_);
         }},
        {"FlashWriteNeverWritesTheHeldBackBlock",
         [](Self& t) {
             t.insertNor();
             // 100000 bytes need several chunks of 32768, so there is still work left when the
             // stop arrives during the first one.
             writeFile(t.source("img.kap"), pattern(100000, 11));
             return std::make_unique<Drovane::Requests::WriteCard>(writeRequest(TQC, {{"img.kap", "img.kap"}}));
         },
         Cmd::WriteBuf, KordoPlugin::OPERATION_WRITE, "WriteCard",
         {"WriteCardInit 100000 copying", "CancelOperation success", "WriteCard aborted Write aborted"},
         false, "Requested to cancel",
         [](Self& t) {
             // The one write sent is the held request, which starts at address 2048. The first
             // 2048 bytes are written last in a complete run, so after the stop the card still
             // begins with 0xFF.
             EXPECT_EQ(t.programmer_->count(Cmd::WriteBuf), 1);
             EXPECT_EQ(t.programmer_->cartridge(0)->bytes(0, 4),
                       (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
         }},
        {"SdWriteLeavesTheStagingFileAndRenamesNothing",
         [](Self& t) {
             t.insertSd();
             writeFile(t.source("a.kap"), pattern(70000, 12));
             return std::make_unique<Drovane::Requests::WriteCard>(writeRequest(SD, {{"a.kap", "a.kap"}}));
         },
         Cmd::MediaWriteFile, KordoPlugin::OPERATION_WRITE, "WriteCard",
         {"WriteCardInit 70000 copying", "CancelOperation success", "WriteCard aborted Write aborted"},
         false, nullptr,
         [](Self& t) {
             // The rename is what gives the file its real name. The stop comes before it, so the
             // partial data stays under the _TMP name and no a.kap appears.
             EXPECT_EQ(t.programmer_->count(Cmd::MediaRenameFile), 0);
             EXPECT_FALSE(std::filesystem::exists(t.sdRoot_ + "/a.kap"));
             EXPECT_TRUE(std::filesystem::exists(t.sdRoot_ + "/a.kap_TMP"));
         }},
        {"SdVerify",
         [](Self& t) {
             t.insertSd();
             // Both sides get the same bytes, so no mismatch can end the verify before the stop
             // does.
             const std::string bytes = pattern(100000, 6);
             writeFile(t.source("a.kap"), bytes);
             writeFile(t.sdRoot_ + "/a.kap", bytes);
             return std::make_unique<Drovane::Requests::VerifyCard>(verifyRequest(SD, {{"a.kap", "a.kap"}}));
         },
         Cmd::MediaReadFile, KordoPlugin::OPERATION_VERIFY, "VerifyCard",
         {"VerifyCardInit 100000 checking", "CancelOperation success", "VerifyCard aborted Verify aborted"},
         false, "Requested to cancel", [](Self&) {}},
        {"ChecksumIsNoticedOnlyAfterABlockHasBeenAdded",
         [](Self& t) {
             t.insertNor()->setBytes(0, vectorOf(chartFile(100000, 7)));
             return std::make_unique<Drovane::Requests::ChecksumCard>(checksumRequest(TQC));
         },
         Cmd::ReadData, KordoPlugin::OPERATION_CHECKSUM, "ChecksumCard",
         {"ChecksumCardInit 100000 checking", "CancelOperation success",
          "ChecksumCard aborted Checksum aborted"},
         false, "Received stop signal",
         [](Self& t) { EXPECT_EQ(t.programmer_->count(Cmd::ReadData), 2); }},
    };
}

TEST_P(StopDuringAnOperation, AnswersTheCancelThenAborted) {
    const StopRow& row = GetParam();
    const auto request = row.arrange(*this);
    open();
    // Set after open(), so that requests sent while opening can't be caught at the gate.
    programmer_->setGate(row.gate);
    start(row.operation, *request);
    // From here the programmer is known to hold the request, so the cancel lands at the same point
    // in each run.
    ASSERT_TRUE(programmer_->waitAtGate());
    // The gate is still closed and this same thread opens it on the next line, so the cancel has
    // to return without waiting for the operation. Releasing first could let the operation finish
    // before the cancel.
    device_->cancelOperation();
    programmer_->releaseGate();
    ASSERT_TRUE(recorder_.waitFor(row.finalTag));
    // The final answer alone doesn't mean the run is over; the lines and the medium are looked at
    // once the device is ready again.
    waitUntilReady();
    const Lines lines = recorder_.lines();
    if (row.progressBetween) {
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], row.answers[0]);
        // A full NAND erase answers Init twice, once for the format and once for the erase. Seeing
        // it once shows that the second pass never began.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), row.answers[0]), 1);
        EXPECT_EQ(lines[lines.size() - 2], row.answers[1]);
        EXPECT_EQ(lines.back(), row.answers[2]);
    } else {
        EXPECT_EQ(lines, row.answers);
    }
    if (row.logged) {
        EXPECT_TRUE(log_->contains(row.logged));
    }
    row.check(*this);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits, without spaces.
INSTANTIATE_TEST_SUITE_P(Programmer, StopDuringAnOperation,
                         ::testing::ValuesIn(StopDuringAnOperation::rows()),
                         [](const ::testing::TestParamInfo<StopRow>& row) { return row.param.name; });

// A stop during a card query waits until the query has answered, then answers the cancel.
class StopDuringAQuery;
// Unlike StopRow it has no final tag and no progress flag: the query's own answer comes first and
// the cancel's answer last, and the whole list is compared.
struct QueryStopRow {
    const char* name;
    std::function<std::unique_ptr<Kavel::Event>(StopDuringAQuery&)> arrange;  // SD files, request
    Cmd gate;
    KordoPlugin::OperationCode operation;
    Lines answers;
    std::function<void(StopDuringAQuery&)> check;
};
void PrintTo(const QueryStopRow& row, std::ostream* out) { *out << row.name; }

class StopDuringAQuery : public ProgrammerFixture,
                         public ::testing::WithParamInterface<QueryStopRow> {
public:
    static std::vector<QueryStopRow> rows();
};

std::vector<QueryStopRow> StopDuringAQuery::rows() {
    using Self = StopDuringAQuery;
    return {
        {"CardInfo",
         [](Self& t) {
             writeFile(t.sdRoot_ + "/a.kap", pattern(10, 3));
             auto request = std::make_unique<Drovane::Requests::CardInfo>();
             request->setSlot(SD);
             return std::unique_ptr<Kavel::Event>(std::move(request));
         },
         Cmd::MediaFindFirstFile, KordoPlugin::OPERATION_CARD_INFO,
         {"CardInfo success", "CancelOperation success"},
         [](Self& t) { EXPECT_TRUE(t.log_->contains("Waiting for the thread to complete")); }},
        {"ReadFiles",
         [](Self& t) {
             writeFile(t.sdRoot_ + "/a.kap", pattern(100, 6));
             Drovane::Files2Read list;
             list.setSlot(SD);
             // Asks for 20 bytes from offset 10, which lies inside the 100-byte file, so the query
             // can succeed.
             list.addFile("\\a.kap", 10, 20);
             auto request = std::make_unique<Drovane::Requests::ReadFilesFromCard>();
             request->setFiles2Read(list);
             return std::unique_ptr<Kavel::Event>(std::move(request));
         },
         Cmd::MediaReadFile, KordoPlugin::OPERATION_READ_FILES,
         {"ReadFilesFromCard success", "CancelOperation success"},
         [](Self& t) {
             auto answer = t.recorder_.last<Drovane::Responses::ReadFilesFromCard>();
             ASSERT_NE(answer, nullptr);
             // The file is in the answer, so the stop did not cut the query short.
             EXPECT_EQ(answer->getFilesRead().getFileCount(), 1u);
         }},
    };
}

TEST_P(StopDuringAQuery, WaitsForTheAnswerAndThenPostsTheCancel) {
    const QueryStopRow& row = GetParam();
    insertSd();
    const auto request = row.arrange(*this);
    open();
    programmer_->setGate(row.gate);
    start(row.operation, *request);
    ASSERT_TRUE(programmer_->waitAtGate());
    // The id of this thread, the one that will block in cancelOperation(). It is taken before the
    // releaser starts, so that thread has the right one to watch.
    std::atomic<pid_t> cancellerId{TestSupport::threadId()};
    // The cancel blocks until the query has answered, and the query can't answer while the gate is
    // closed. Opening the gate from this thread would have to come after the cancel returns, which
    // would never happen, so a second thread does it.
    std::thread releaser([this, &cancellerId] {
        // An EXPECT rather than an ASSERT: an ASSERT would leave the lambda on failure, the gate
        // would stay closed and the test would hang.
        EXPECT_TRUE(TestSupport::blockedOnFutex(cancellerId));  // the cancel waits for the run
        programmer_->releaseGate();
    });
    device_->cancelOperation();  // returns once the run has answered
    // The thread must be joined before it goes out of scope, or the program ends in
    // std::terminate.
    releaser.join();
    ASSERT_TRUE(recorder_.waitFor("CancelOperation"));
    EXPECT_EQ(recorder_.lines(), row.answers);
    row.check(*this);
}

INSTANTIATE_TEST_SUITE_P(Programmer, StopDuringAQuery, ::testing::ValuesIn(StopDuringAQuery::rows()),
                         [](const ::testing::TestParamInfo<QueryStopRow>& row) { return row.param.name; });

}  // namespace
}  // namespace TamrinTest
