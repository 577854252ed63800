// The service's own files as a source search keeps them out: decided from the folder and
// the file that were opened, whatever path led to them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "Gondal/Beneath.h"
#include "Gondal/PrivateFiles.h"
#include "TempDir.h"

using Gondal::Beneath;
using Gondal::PrivateFiles;
namespace fs = std::filesystem;

namespace {

// A data folder with its key, a sub-folder and the chart folder inside it, a journal and
// the files of another program elsewhere.
class PrivateFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* file : {"data/drovane.key", "data/sys.config", "data/www/page.html",
                                 "data/CHARTS/CC/chart.korb", "data/CHARTS/chart.korb",
                                 "journal/requests", "journal/other", "elsewhere/mine.korb",
                                 "elsewhere/CHARTS/x.korb"}) {
            fs::create_directories(fs::path(dir_ / file).parent_path());
            TempDir::write(dir_ / file, "x");
        }
        fs::create_hard_link(dir_ / "data/drovane.key", dir_ / "elsewhere/hard");
        fs::create_directory_symlink(dir_ / "data", dir_ / "elsewhere/data");
        fs::create_directory_symlink(dir_ / "data", dir_ / "linked");
    }

    PrivateFiles ownFiles(const std::string& chart) const {
        return PrivateFiles({dir_ / "data"}, {dir_ / "journal/requests"},
                            chart);
    }

    // Whether path (folder/name below the temporary folder, its folder's links resolved as a
    // search resolves a trusted folder) is kept out.
    bool keptOut(const PrivateFiles& own, const std::string& path) const {
        const fs::path full = dir_ / path;
        const Beneath::Folder folder(Beneath::resolvedFolder(full.parent_path().string()), "",
                                     false);
        EXPECT_TRUE(folder.isOpen()) << path;
        return own.holdsFolder(folder) || own.holdsEntry(folder, full.filename().string());
    }

    TempDir dir_;
};

}  // namespace

TEST_F(PrivateFilesTest, TheDataFolderButItsChartFolderAndTheNamedFilesAreKeptOut) {
    const PrivateFiles own = ownFiles(dir_ / "data/CHARTS");
    const struct {
        const char* path;
        bool kept;
    } cases[] = {
        {"data/drovane.key", true},
        {"data/sys.config", true},
        {"data/www/page.html", true},
        {"linked/drovane.key", true},         // the data folder through a link
        {"elsewhere/data/sys.config", true},  // the same, deeper
        {"elsewhere/hard", true},             // a hard link of the key
        {"journal/requests", true},           // a named file wherever it is
        {"data/CHARTS/chart.korb", false},
        {"data/CHARTS/CC/chart.korb", false},
        {"linked/CHARTS/CC/chart.korb", false},
        {"journal/other", false},
        {"elsewhere/mine.korb", false},
    };
    for (const auto& c : cases) EXPECT_EQ(keptOut(own, c.path), c.kept) << c.path;
}

TEST_F(PrivateFilesTest, AChartFolderThatIsALinkOrOutsideOpensNothingOfTheDataFolder) {
    // The chart folder a link to the data folder, or to a folder of it.
    fs::create_directory_symlink(dir_ / "data", dir_ / "elsewhere/CHARTS-data");
    fs::create_directory_symlink(dir_ / "data/www", dir_ / "elsewhere/CHARTS-www");
    for (const char* chart : {"elsewhere/CHARTS-data", "elsewhere/CHARTS-www", "elsewhere/CHARTS"}) {
        const PrivateFiles own = ownFiles(dir_ / chart);
        EXPECT_TRUE(keptOut(own, "data/drovane.key")) << chart;
        EXPECT_TRUE(keptOut(own, "data/www/page.html")) << chart;
        EXPECT_TRUE(keptOut(own, "data/CHARTS/CC/chart.korb")) << chart;
        EXPECT_FALSE(keptOut(own, "elsewhere/CHARTS/x.korb")) << chart;
    }
    // With no data folder at all, nothing is kept out but the named files.
    const PrivateFiles none({}, {dir_ / "journal/requests"}, "");
    EXPECT_FALSE(keptOut(none, "data/drovane.key"));
    EXPECT_TRUE(keptOut(none, "journal/requests"));
}
