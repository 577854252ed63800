// What the card reader's operations share: a cancel while a card query runs waits for the
// run's answer and then answers itself, a cancel while nothing runs answers nothing, and
// the plug-in's unload does not wait for a run stuck in the system.
#include "CardQueryFixture.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>

#include "Common/KordoPluginDeviceManager.h"
#include "Common/KordoPluginPluginState.h"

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
