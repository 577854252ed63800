// Card-reader read files and card information, and their cancel that waits for the run.
#include "HandlerFixture.h"
#include "HeldOpen.h"
#include "Common/KordoPluginDeviceManager.h"
#include "Common/KordoPluginPluginState.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace KordoTest {
namespace {

using Lines = std::vector<std::string>;

class ReadCard : public CardFixture {
protected:
    Drovane::Requests::ReadFilesFromCard readRequest(
        const std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>>& entries) {
        Drovane::Files2Read list;
        list.setDevice(card_);
        for (const auto& e : entries) list.addFile(std::get<0>(e), std::get<1>(e), std::get<2>(e));
        Drovane::Requests::ReadFilesFromCard request;
        request.setOperationCode("op1");
        request.setFiles2Read(list);
        return request;
    }
    Drovane::Requests::CardInfo infoRequest() {
        Drovane::Requests::CardInfo request;
        request.setOperationCode("op1");
        request.setDevice(card_);
        return request;
    }
    static Lines answer(const Drovane::FilesRead& read) {
        Lines lines;
        for (const auto& file : read.getFiles()) lines.push_back(file.getPath() + "=" + file.getContent());
        return lines;
    }
    static Lines answer(const Drovane::FileInformationList& files) {
        Lines lines;
        for (const auto& file : files) lines.push_back(file.getPath() + "=" + file.getSize());
        return lines;
    }

    // Starts the operation while the kernel holds its open of the card file "held": the
    // run stays busy until the test lets the open through. Cancels from another thread
    // meanwhile, and releases the open only once the cancel waits for the run.
    Lines cancelWhileRunning(KordoPlugin::OperationCode code, Kavel::Event& request) {
        TestSupport::HeldOpen held(card_ + "/held");
        if (!held.ok()) return {"the open of " + card_ + "/held is not held"};
        start(code, request);
        held.waitUntilHeld();
        std::thread canceller([this] { device_->cancelOperation(); });
        for (int i = 0; i < 6000 && !log_->contains("Waiting for the thread to complete"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(log_->contains("Waiting for the thread to complete"));
        held.release();
        canceller.join();
        waitUntilReady();
        return recorder_.lines();
    }
};

TEST_F(ReadCard, ReadsRangesAndLeavesOutThoseBeyondTheEnd) {
    writeFile(card_ + "/d.bin", "ABCDEFGHIJ");
    auto request = readRequest({{"d.bin", 2, 3},
                                {"d.bin", 999, 0},
                                {"d.bin", 7, 3},
                                {"d.bin", 8, 3},
                                {"d.bin", 4294967295u, 2}});
    EXPECT_EQ(run(KordoPlugin::OPERATION_READ_FILES, request, "ReadFilesFromCard"),
              (Lines{"ReadFilesFromCard success"}));
    auto response = recorder_.last<Drovane::Responses::ReadFilesFromCard>();
    ASSERT_TRUE(response);
    EXPECT_EQ(answer(response->getFilesRead()), (Lines{"d.bin=Q0RF", "d.bin=", "d.bin=SElK"}));
    EXPECT_TRUE(log_->contains("Requested to read beyond eof"));
}

// The card's root replaced by a link to a folder elsewhere while the read waits in the open
// of its first file: the next file is not read from there, and the read fails.
TEST_F(ReadCard, ACardRootReplacedByALinkMeanwhileIsNotReadFrom) {
    if (!TestSupport::HeldOpen::available()) GTEST_SKIP() << "holding an open needs CAP_SYS_ADMIN";
    namespace fs = std::filesystem;
    writeFile(card_ + "/held", "first");
    writeFile(card_ + "/b.bin", "card");
    writeFile(temp_ + "/elsewhere/b.bin", "elsewhere");
    auto request = readRequest({{"held", 0, 5}, {"b.bin", 0, 4}});
    runWithCardRootSwapped(KordoPlugin::OPERATION_READ_FILES, request, card_ + "/held");
    if (HasFatalFailure()) return;
    EXPECT_EQ(recorder_.lines(), (Lines{"ReadFilesFromCard read_card_error Error while reading files"}));
    auto read = recorder_.last<Drovane::Responses::ReadFilesFromCard>();
    ASSERT_TRUE(read);
    EXPECT_TRUE(answer(read->getFilesRead()).empty());
}

TEST_F(ReadCard, ReadFailuresAnswerAnEmptyList) {
    writeFile(card_ + "/d.bin", "ABCDEFGHIJ");
    writeFile(temp_ + "/secret.bin", "outside the card");
    struct Case {
        const char* name;
        std::string path;
        std::string expected;
    } cases[] = {
        {"missing file", "missing.bin", "ReadFilesFromCard fail Unexpected exception"},
        {"path outside the card", "../secret.bin", "ReadFilesFromCard read_card_error Error while reading files"},
    };
    for (auto& c : cases) {
        recorder_.clear();
        auto request = readRequest({{"d.bin", 0, 2}, {c.path, 0, 4}});
        EXPECT_EQ(run(KordoPlugin::OPERATION_READ_FILES, request, "ReadFilesFromCard"), (Lines{c.expected}))
            << c.name;
        EXPECT_TRUE(answer(recorder_.last<Drovane::Responses::ReadFilesFromCard>()->getFilesRead()).empty())
            << c.name;
    }
}

TEST_F(ReadCard, CancelWaitsForTheReadToFinish) {
    if (!TestSupport::HeldOpen::available()) GTEST_SKIP() << "holding an open needs CAP_SYS_ADMIN";
    writeFile(card_ + "/held", "x");
    auto request = readRequest({{"held", 0, 1}});
    EXPECT_EQ(cancelWhileRunning(KordoPlugin::OPERATION_READ_FILES, request),
              (Lines{"ReadFilesFromCard success", "CancelOperation success"}));

    // A cancel while nothing runs answers nothing, from either handler.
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

TEST_F(ReadCard, CardInfoListsEveryFileWithItsSize) {
    writeFile(card_ + "/a.bin", "12345");
    writeFile(card_ + "/D/b.bin", "1234567");
    std::filesystem::create_directories(card_ + "/E");
    // Neither links nor a FIFO are files of the card; the FIFO would block an open.
    ASSERT_EQ(::mkfifo((card_ + "/E/fifo").c_str(), 0600), 0);
    writeFile(card_ + ".outside/c.bin", "123");
    std::filesystem::create_symlink(card_ + ".outside/c.bin", card_ + "/link.bin");
    std::filesystem::create_directory_symlink(card_ + ".outside", card_ + "/linked");
    auto request = infoRequest();
    EXPECT_EQ(run(KordoPlugin::OPERATION_CARD_INFO, request, "CardInfo"), (Lines{"CardInfo success"}));
    auto info = recorder_.last<Drovane::Responses::CardInfo>();
    ASSERT_TRUE(info);
    EXPECT_EQ(answer(info->getFiles()), (Lines{card_ + "/a.bin=5", card_ + "/D/b.bin=7"}));
    EXPECT_EQ(info->getCardType(), "sd");
    EXPECT_EQ(info->getCardId(), "");
    EXPECT_EQ(info->getFirstBlock(), "");
    const auto space = std::filesystem::space(card_);
    EXPECT_EQ(info->getTotalSize(), std::to_string(space.capacity));
    EXPECT_FALSE(info->getFreeSpace().empty());
    EXPECT_LE(std::stoull(info->getFreeSpace()), space.capacity);
    std::filesystem::remove_all(card_ + ".outside");
}

// A card's folders may nest deeper than the service can hold folders open at once: the
// listing reaches the deepest file all the same, and every folder it opened is closed.
TEST_F(ReadCard, CardInfoReachesFilesHoweverDeepTheirFoldersNest) {
    std::string deep = card_;
    for (int level = 0; level < 300; ++level) deep += "/d";
    writeFile(deep + "/deep.bin", "1234");
    writeFile(card_ + "/top.bin", "1");
    const auto openFiles = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
    };
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const auto before = openFiles();
    // Room for the run's own few descriptors, far fewer than the folders' depth.
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(before + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto request = infoRequest();
    const Lines result = run(KordoPlugin::OPERATION_CARD_INFO, request, "CardInfo");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(result, (Lines{"CardInfo success"}));
    auto info = recorder_.last<Drovane::Responses::CardInfo>();
    ASSERT_TRUE(info);
    EXPECT_EQ(answer(info->getFiles()), (Lines{card_ + "/top.bin=1", deep + "/deep.bin=4"}));
    EXPECT_EQ(openFiles(), before);
}

TEST_F(ReadCard, CardInfoOfAnEmptyOrVanishedCard) {
    auto request = infoRequest();
    run(KordoPlugin::OPERATION_CARD_INFO, request, "CardInfo");
    auto info = recorder_.last<Drovane::Responses::CardInfo>();
    EXPECT_TRUE(info->getFiles().empty());
    EXPECT_EQ(info->getCardType(), "sd");

    std::filesystem::remove_all(card_);
    recorder_.clear();
    EXPECT_EQ(run(KordoPlugin::OPERATION_CARD_INFO, request, "CardInfo"),
              (Lines{"CardInfo fail Unexpected exception"}));
    info = recorder_.last<Drovane::Responses::CardInfo>();
    EXPECT_EQ(info->getTotalSize() + info->getFreeSpace() + info->getCardType(), "");
    EXPECT_TRUE(log_->contains("Unexpected exception during CardInfo!"));
}

TEST_F(ReadCard, CancelWaitsForTheCardInfoToFinish) {
    // The listing opens no file, only folders: the run stays busy in the open of a
    // sub-folder that the kernel holds until the cancel waits for it.
    if (!TestSupport::HeldOpen::available()) GTEST_SKIP() << "holding an open needs CAP_SYS_ADMIN";
    std::filesystem::create_directories(card_ + "/held");
    writeFile(card_ + "/held/a.korb", "abc");
    auto request = infoRequest();
    EXPECT_EQ(cancelWhileRunning(KordoPlugin::OPERATION_CARD_INFO, request),
              (Lines{"CardInfo success", "CancelOperation success"}));
    auto info = recorder_.last<Drovane::Responses::CardInfo>();
    ASSERT_TRUE(info);
    EXPECT_EQ(answer(info->getFiles()), (Lines{card_ + "/held/a.korb=3"}));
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
