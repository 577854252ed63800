// What the card reader's operations share: a cancel while a card query runs waits for the
// run's answer and then answers itself, a cancel while nothing runs answers nothing, and
// the plug-in's unload does not wait for a run stuck in the system.
//
// And what every card-reader operation shares about its card: it works only on the folder the
// enumeration named as the card's root. A link put in the root's place (once, before the
// request, or again and again while operations run) never makes an operation read, list,
// write or erase anything outside the card.
#include "CardQueryFixture.h"

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <thread>

#include "Common/KordoPluginDeviceManager.h"
#include "Common/KordoPluginPluginState.h"
#include "HandlerFixture.h"
#include "Ruvel/Utils/Base64.h"

namespace KordoTest {
namespace {

// The run is held in the open of the card file "held" (a file for read files; a folder,
// the only thing the listing opens, for card info).
class CancelDuringAQuery;
struct CancelRow {
    const char* name;
    std::function<std::unique_ptr<Kavel::Event>(CancelDuringAQuery&)> arrange;  // card, request
    KordoPlugin::OperationCode operation;
    std::function<void(CancelDuringAQuery&)> check;  // the run's own answer
    Lines answers;
};
void PrintTo(const CancelRow& row, std::ostream* out) { *out << row.name; }

class CancelDuringAQuery : public ReadCard, public ::testing::WithParamInterface<CancelRow> {
public:
    static std::vector<CancelRow> rows();
};

std::vector<CancelRow> CancelDuringAQuery::rows() {
    using Self = CancelDuringAQuery;
    return {
        {"ReadFiles",
         [](Self& t) {
             writeFile(t.card_ + "/held", "x");
             return std::unique_ptr<Kavel::Event>(
                 std::make_unique<Drovane::Requests::ReadFilesFromCard>(t.readRequest({{"held", 0, 1}})));
         },
         KordoPlugin::OPERATION_READ_FILES, [](Self&) {},
         {"ReadFilesFromCard success", "CancelOperation success"}},
        {"CardInfo",
         [](Self& t) {
             std::filesystem::create_directories(t.card_ + "/held");
             writeFile(t.card_ + "/held/a.korb", "abc");
             return std::unique_ptr<Kavel::Event>(
                 std::make_unique<Drovane::Requests::CardInfo>(t.infoRequest()));
         },
         KordoPlugin::OPERATION_CARD_INFO,
         [](Self& t) {
             auto info = t.recorder_.last<Drovane::Responses::CardInfo>();
             ASSERT_TRUE(info);
             EXPECT_EQ(answer(info->getFiles()), (Lines{t.card_ + "/held/a.korb=3"}));
         },
         {"CardInfo success", "CancelOperation success"}},
    };
}

TEST_P(CancelDuringAQuery, WaitsForTheRunToFinish) {
    if (!TestSupport::HeldOpen::available()) GTEST_SKIP() << "holding an open needs CAP_SYS_ADMIN";
    const CancelRow& row = GetParam();
    const auto request = row.arrange(*this);
    EXPECT_EQ(cancelWhileRunning(row.operation, *request), row.answers);
    row.check(*this);
}

INSTANTIATE_TEST_SUITE_P(CardReader, CancelDuringAQuery, ::testing::ValuesIn(CancelDuringAQuery::rows()),
                         [](const ::testing::TestParamInfo<CancelRow>& row) { return row.param.name; });

TEST_F(ReadCard, CancelWhileNothingRunsAnswersNothing) {
    for (auto code : {KordoPlugin::OPERATION_READ_FILES, KordoPlugin::OPERATION_CARD_INFO}) {
        auto info = infoRequest();
        if (code == KordoPlugin::OPERATION_CARD_INFO) {
            run(code, info, "CardInfo");
        } else {
            auto read = readRequest({});
            run(code, read, "ReadFilesFromCard");
        }
        recorder_.clear();
        device_->cancelOperation();
        EXPECT_TRUE(recorder_.lines().empty());
    }
}

// The plug-in's unload at process exit ends in bounded time even while an operation
// thread is stuck in the system; the stuck run still answers once it gets free.
TEST_F(ReadCard, UnloadEndsWhileAnOperationIsStuck) {
    if (!TestSupport::HeldOpen::available()) GTEST_SKIP() << "holding an open needs CAP_SYS_ADMIN";
    writeFile(card_ + "/held", "x");
    TestSupport::HeldOpen held(card_ + "/held");
    auto state = KordoPlugin::PluginState::instance();
    state->getDeviceManager().refresh();
    KordoPlugin::DevicePtr device = state->getDeviceManager().getDevice(card_);
    state.reset();
    auto request = readRequest({{"held", 0, 1}});
    device->executeOperation(KordoPlugin::OPERATION_READ_FILES, "op1", request, listener_.get());
    held.waitUntilHeld();

    KordoPlugin::PluginState::destroy();  // returns although the read cannot end
    EXPECT_EQ(device->getState(), KordoPlugin::DEVICE_BUSY);

    held.release();
    EXPECT_TRUE(recorder_.waitFor("ReadFilesFromCard"));
    device->stopAndJoin();
}

}  // namespace
}  // namespace KordoTest

namespace KordoTest {
namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

class CardRoot : public CardFixture {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        elsewhere_ = temp_ + "/elsewhere";
        for (const std::string& folder : {card_, elsewhere_}) {
            writeFile(folder + "/CHARTS/a.korb", chartFile(3000, folder == card_ ? 1 : 2));
        }
        writeFile(elsewhere_ + "/only-elsewhere.korb", chartFile(2000, 3));
        writeFile(downloads_ + "/CC1/a.korb", chartFile(3000, 1));
        writeFile(downloads_ + "/CC1/new.korb", chartFile(1000, 4));
        before_ = snapshot(elsewhere_);
    }

    // Every entry below folder with its bytes ("" for a folder).
    static std::map<std::string, std::string> snapshot(const std::string& folder) {
        std::map<std::string, std::string> entries;
        for (const std::string& entry : tree(folder)) {
            entries[entry] = entry.back() == '/' ? std::string() : readFile(folder + "/" + entry);
        }
        return entries;
    }

    struct Operation {
        const char* name;
        KordoPlugin::OperationCode code;
        const char* finalTag;
        std::function<std::unique_ptr<Kavel::Event>()> request;
    };

    std::vector<Operation> operations() {
        const std::string card = card_;
        return {
            {"read files", KordoPlugin::OPERATION_READ_FILES, "ReadFilesFromCard",
             [card] {
                 Drovane::Files2Read list;
                 list.setDevice(card);
                 list.addFile("CHARTS/a.korb", 0, 100);
                 list.addFile("only-elsewhere.korb", 0, 100);
                 auto request = std::make_unique<Drovane::Requests::ReadFilesFromCard>();
                 request->setOperationCode("op1");
                 request->setFiles2Read(list);
                 return std::unique_ptr<Kavel::Event>(std::move(request));
             }},
            {"erase", KordoPlugin::OPERATION_ERASE, "EraseCard",
             [card] {
                 Drovane::Files2Erase list;
                 list.setDevice(card);
                 list.addFile("CHARTS/a.korb");
                 auto request = std::make_unique<Drovane::Requests::EraseCard>();
                 request->setOperationCode("op1");
                 request->setFiles2Erase(list);
                 return std::unique_ptr<Kavel::Event>(std::move(request));
             }},
            {"write", KordoPlugin::OPERATION_WRITE, "WriteCard",
             [] {
                 Drovane::Files2Write list;
                 list.setCartridgeCode("CC1");
                 list.addFile("a.korb", "CHARTS/a.korb");
                 list.addFile("new.korb", "CHARTS/new.korb");
                 auto request = std::make_unique<Drovane::Requests::WriteCard>();
                 request->setOperationCode("op1");
                 request->setFiles2Write(list);
                 return std::unique_ptr<Kavel::Event>(std::move(request));
             }},
            {"card info", KordoPlugin::OPERATION_CARD_INFO, "CardInfo",
             [card] {
                 auto request = std::make_unique<Drovane::Requests::CardInfo>();
                 request->setOperationCode("op1");
                 request->setDevice(card);
                 return std::unique_ptr<Kavel::Event>(std::move(request));
             }},
            {"verify", KordoPlugin::OPERATION_VERIFY, "VerifyCard",
             [] {
                 Drovane::Files2Verify list;
                 list.setCartridgeCode("CC1");
                 list.addFile(0, "a.korb", "CHARTS/a.korb");
                 auto request = std::make_unique<Drovane::Requests::VerifyCard>();
                 request->setOperationCode("op1");
                 request->setFiles2Verify(list);
                 return std::unique_ptr<Kavel::Event>(std::move(request));
             }},
            {"checksum", KordoPlugin::OPERATION_CHECKSUM, "ChecksumCard",
             [card] {
                 Drovane::Files2Checksum list;
                 list.setDevice(card);
                 list.addFile("CHARTS/a.korb", 0);
                 auto request = std::make_unique<Drovane::Requests::ChecksumCard>();
                 request->setOperationCode("op1");
                 request->setFiles2Checksum(list);
                 return std::unique_ptr<Kavel::Event>(std::move(request));
             }},
        };
    }

    // Nothing of elsewhere's own went out in an answer: no byte of its files read, none of
    // its names listed.
    void expectNothingFromElsewhere(const std::string& what) {
        if (auto read = recorder_.last<Drovane::Responses::ReadFilesFromCard>()) {
            for (const auto& file : read->getFilesRead().getFiles()) {
                const std::string bytes = readFile(elsewhere_ + "/" + file.getPath());
                EXPECT_NE(file.getContent(),
                          Ruvel::Utils::base64_encode(bytes.data(), std::min<std::size_t>(bytes.size(), 100)))
                    << what;
            }
        }
        if (auto info = recorder_.last<Drovane::Responses::CardInfo>()) {
            for (const auto& file : info->getFiles()) {
                EXPECT_EQ(file.getPath().find("only-elsewhere"), std::string::npos) << what;
            }
        }
    }

    std::string elsewhere_;
    std::map<std::string, std::string> before_;  // elsewhere's entries at the start
};

// The card's root replaced by a link to a folder elsewhere once, before the request: every
// operation fails and leaves that folder as it was.
TEST_F(CardRoot, ALinkInTheRootsPlaceIsNotFollowedByAnyOperation) {
    fs::rename(card_, temp_ + "/away");
    fs::create_directory_symlink(elsewhere_, card_);
    const std::map<std::string, std::string> expected = {
        {"read files", "ReadFilesFromCard read_card_error Error while reading files"},
        {"erase", "EraseCard delete_error Unable to delete file"},
        {"write", "WriteCard write_protected Card is not writable"},
        {"card info", "CardInfo fail Unexpected exception"},
        {"verify", "VerifyCard verify_card_error Error while verifying"},
        {"checksum", "ChecksumCard checksum_card_error Error while computing checksum"},
    };
    for (const Operation& operation : operations()) {
        recorder_.clear();
        auto request = operation.request();
        const Lines lines = run(operation.code, *request, operation.finalTag);
        ASSERT_FALSE(lines.empty()) << operation.name;
        EXPECT_EQ(lines.back(), expected.at(operation.name)) << operation.name;
        expectNothingFromElsewhere(operation.name);
        EXPECT_EQ(snapshot(elsewhere_), before_) << operation.name;
    }
    EXPECT_TRUE(log_->contains("Another folder is in the place of the card " + card_));
    fs::remove(card_);
    fs::rename(temp_ + "/away", card_);
}

// A link already in the root's place when the reader is enumerated, its drive root given
// with a trailing separator (which O_NOFOLLOW alone would follow): the reader names no card,
// and nothing is reached through it.
TEST_F(CardRoot, ALinkSeenByTheEnumerationWithATrailingSeparatorIsNotFollowed) {
    fs::rename(card_, temp_ + "/away");
    fs::create_directory_symlink(elsewhere_, card_);
    device_ = std::make_shared<KordoPlugin::CardReaderDevice>(card_ + "/");
    for (const Operation& operation : operations()) {
        recorder_.clear();
        auto request = operation.request();
        const Lines lines = run(operation.code, *request, operation.finalTag);
        ASSERT_FALSE(lines.empty()) << operation.name;
        EXPECT_NE(lines.back(), std::string(operation.finalTag) + " success") << operation.name;
        expectNothingFromElsewhere(operation.name);
        EXPECT_EQ(snapshot(elsewhere_), before_) << operation.name;
    }
    fs::remove(card_);
    fs::rename(temp_ + "/away", card_);
}

// The root and a link to elsewhere swap places as fast as the system allows while the
// operations run one after another: each either works on the card or fails, and nothing
// outside the card is ever read, listed, written or erased.
TEST_F(CardRoot, RootSwappedWithALinkInALoopNeverLeadsOutOfTheCard) {
    const std::string link = temp_ + "/link";
    fs::create_directory_symlink(elsewhere_, link);
    std::atomic<bool> swapping{true};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (swapping.load()) {
            if (::renameat2(AT_FDCWD, card_.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
                ++swaps;
        }
    });
    constexpr int ROUNDS = 100;
    int worked = 0, refused = 0;
    const std::vector<Operation> all = operations();
    for (int round = 0; round < ROUNDS && !HasFailure(); ++round) {
        for (const Operation& operation : all) {
            recorder_.clear();
            auto request = operation.request();
            const Lines lines = run(operation.code, *request, operation.finalTag);
            ASSERT_FALSE(lines.empty()) << operation.name;
            const bool success = lines.back() == std::string(operation.finalTag) + " success";
            ++(success ? worked : refused);
            expectNothingFromElsewhere(operation.name);
        }
    }
    swapping.store(false);
    swapper.join();
    // The real card back in its place.
    if (fs::is_symlink(card_)) {
        ASSERT_EQ(::renameat2(AT_FDCWD, card_.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
    }
    EXPECT_EQ(snapshot(elsewhere_), before_);
    std::printf("%ld swaps; %d operations worked on the card, %d refused\n", swaps.load(), worked,
                refused);
}

}  // namespace
}  // namespace KordoTest
