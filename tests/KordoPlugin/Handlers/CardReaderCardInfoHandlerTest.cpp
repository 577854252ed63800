// The card reader's card information: every file with its size (no links, no FIFOs),
// folders nested deeper than the open-file limit, an empty or vanished card.
#include "CardQueryFixture.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <iterator>

namespace KordoTest {
namespace {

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

}  // namespace
}  // namespace KordoTest
