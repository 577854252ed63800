// The card-reader write: real files from a download folder or a fixed drive onto a card
// folder listed in the drive table.
#include "HandlerFixture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>

namespace KordoTest {
namespace {

using Lines = std::vector<std::string>;
constexpr std::size_t BLOCK = 16u << 20;

// The page-cache state of a file (cachestat, Linux 6.5): pages held, dirty, being written.
struct CacheStat {
    std::uint64_t cached = 0, dirty = 0, writeback = 0, evicted = 0, recentlyEvicted = 0;
};
bool cacheStat(int fd, CacheStat& stat) {
    struct {
        std::uint64_t offset, length;
    } whole{0, 0};
    return ::syscall(451, fd, &whole, &stat, 0) == 0;  // cachestat
}

// Pages of the files below folder that are not on the device yet (dirty, or being
// written): every such file open in this process (the copies without a name) and every
// one named there; -1 where the kernel cannot tell.
long long pagesNotOnTheDevice(const std::string& folder) {
    namespace fs = std::filesystem;
    std::set<std::pair<dev_t, ino_t>> seen;
    long long pages = 0;
    bool ok = true;
    auto count = [&](int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            !seen.insert({st.st_dev, st.st_ino}).second) {
            return;
        }
        CacheStat stat;
        ok = ok && cacheStat(fd, stat);
        pages += static_cast<long long>(stat.dirty + stat.writeback);
    };
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ignored)) {
        const std::string target = fs::read_symlink(entry.path(), ignored).string();
        if (target.rfind(folder + "/", 0) != 0) continue;
        count(std::stoi(entry.path().filename().string()));
    }
    for (auto it = fs::recursive_directory_iterator(folder, ignored);
         it != fs::recursive_directory_iterator(); ++it) {
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        count(fd);
        ::close(fd);
    }
    return ok ? pages : -1;
}

// Whether the kernel tells the page-cache state of the files in folder.
bool cacheStatWorks(const std::string& folder) {
    const std::string path = folder + "/probe";
    TestSupport::writeFile(path, "probe");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    CacheStat stat;
    const bool works = fd >= 0 && cacheStat(fd, stat);
    if (fd >= 0) ::close(fd);
    std::filesystem::remove(path);
    return works;
}

class WriteCard : public CardFixture {
protected:
    Drovane::Requests::WriteCard request(const std::vector<std::pair<std::string, std::string>>& files,
                                         bool eject = false) {
        Drovane::Files2Write list;
        list.setCartridgeCode("CC1");
        list.setVersion("2");
        list.setPaths({"maps1", "maps2"});
        list.setNeedsEject(eject);
        for (const auto& file : files) list.addFile(file.first, file.second);
        Drovane::Requests::WriteCard write;
        write.setOperationCode("op1");
        write.setFiles2Write(list);
        return write;
    }
    Lines write(const std::vector<std::pair<std::string, std::string>>& files, bool eject = false) {
        auto write = request(files, eject);
        return run(KordoPlugin::OPERATION_WRITE, write, "WriteCard");
    }
    // The soft open-file limit found at its making comes back at its end, whatever fails.
    class OpenFileLimit {
    public:
        OpenFileLimit() : found_(::getrlimit(RLIMIT_NOFILE, &old_) == 0) {}
        ~OpenFileLimit() { restore(); }
        OpenFileLimit(const OpenFileLimit&) = delete;
        OpenFileLimit& operator=(const OpenFileLimit&) = delete;
        bool found() const { return found_; }
        rlim_t current() const { return old_.rlim_cur; }
        bool lower(rlim_t soft) {
            rlimit set = old_;
            set.rlim_cur = soft;
            return found_ && ::setrlimit(RLIMIT_NOFILE, &set) == 0;
        }
        bool restore() { return found_ && ::setrlimit(RLIMIT_NOFILE, &old_) == 0; }

    private:
        rlimit old_{};
        bool found_;
    };
    // More charts than a run may hold open under a low open-file limit.
    struct Crowd {
        OpenFileLimit limit;
        rlim_t low = 0;  // lets a run hold open 30 more copies than the files open now
        int count = 0;   // the files open now and 60 more
        std::vector<std::pair<std::string, std::string>> files;
    };
    void makeCrowd(Crowd& crowd) {
        ASSERT_TRUE(crowd.limit.found());
        const auto open = static_cast<rlim_t>(TestSupport::openDescriptors());
        crowd.low = 2 * open + 60;
        ASSERT_LE(crowd.low, crowd.limit.current());
        crowd.count = static_cast<int>(open) + 60;
        crowd.files = manyFiles(crowd.count);
    }
    // count charts to write to "N/n<i>.korb", each with its own bytes.
    std::vector<std::pair<std::string, std::string>> manyFiles(int count) {
        std::vector<std::pair<std::string, std::string>> files;
        for (int i = 0; i < count; ++i) {
            const std::string name = "n" + std::to_string(i) + ".korb";
            writeFile(downloads_ + "/CC1/" + name, pattern(50 + i, i));
            files.push_back({name, "N/" + name});
        }
        return files;
    }
    static bool noTemporaryFiles(const std::string& folder) {
        for (const auto& entry : tree(folder)) {
            if (entry.find("_TMP") != std::string::npos) return false;
        }
        return true;
    }
};

// Progress comes for a block when 16 MiB or more were copied since the last answer, and
// for the block that ends the run: the small first file gets none, each block of the big
// one does.
TEST_F(WriteCard, CopiesIntoSubFoldersWithProgressPerBlock) {
    const std::string a = pattern(100, 1), big = pattern(BLOCK + 1, 2);
    writeFile(downloads_ + "/CC1/a.korb", a);
    writeFile(downloads_ + "/CC12/a.korb", pattern(50, 9));  // the plain code folder wins
    writeFile(downloads_ + "/CC12/big.korb", big);           // found in the version folder
    writeFile(downloads_ + "/CC1/empty.korb", "");

    Lines lines = write({{"a.korb", "CHARTS/a.korb"},
                         {"big.korb", "CHARTS\\EU\\big.korb"},
                         {"empty.korb", "empty.korb"}});

    const std::string total = std::to_string(100 + BLOCK + 1);
    EXPECT_EQ(lines, (Lines{"WriteCardInit " + total + " copying",
                            "WriteCardProgress " + std::to_string(100 + BLOCK) + " " + card_ +
                                "/CHARTS/EU/big.korb copying",
                            "WriteCardProgress " + total + " " + card_ + "/CHARTS/EU/big.korb copying",
                            "WriteCard success"}));
    EXPECT_EQ(readFile(card_ + "/CHARTS/a.korb"), a);
    EXPECT_EQ(readFile(card_ + "/CHARTS/EU/big.korb"), big);
    EXPECT_TRUE(exists(card_ + "/empty.korb"));
    EXPECT_EQ(readFile(card_ + "/empty.korb"), "");
    EXPECT_TRUE(noTemporaryFiles(card_));
    EXPECT_TRUE(log_->contains("Download path: " + downloads_ + "/CC1"));
}

// The bytes each progress answer reports, for runs of files of these sizes: one per whole
// block, at most one per 16 MiB copied, and one at the end.
TEST_F(WriteCard, ProgressAnswersPerBlockAndAtMostOnePer16MiB) {
    constexpr std::size_t MiB = 1u << 20;
    struct Case {
        std::vector<std::size_t> sizes;
        std::vector<std::size_t> answers;
    };
    const Case cases[] = {
        {{BLOCK}, {BLOCK}},
        {{BLOCK + 1}, {BLOCK, BLOCK + 1}},
        {{100, BLOCK + 1}, {BLOCK + 100, BLOCK + 101}},
        {{BLOCK + 1, 100}, {BLOCK, BLOCK + 101}},
        {{10 * MiB, 10 * MiB, 10 * MiB}, {20 * MiB, 30 * MiB}},
        {{5, 0}, {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.sizes));
        std::vector<std::pair<std::string, std::string>> files;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            const std::string name = "p" + std::to_string(i) + ".korb";
            writeFile(downloads_ + "/CC1/" + name, pattern(c.sizes[i], static_cast<unsigned>(i)));
            files.push_back({name, name});
        }
        recorder_.clear();
        const Lines lines = write(files);
        ASSERT_EQ(lines.back(), "WriteCard success");
        std::vector<std::size_t> answers;
        for (const std::string& line : lines) {
            if (line.rfind("WriteCardProgress ", 0) == 0) answers.push_back(std::stoull(line.substr(18)));
        }
        EXPECT_EQ(answers, c.answers);
    }
}

// Many small files: one progress answer for the run, not one per file.
TEST_F(WriteCard, ManySmallFilesGetOneProgressAnswer) {
    std::vector<std::pair<std::string, std::string>> files;
    std::uint64_t total = 0;
    for (int i = 0; i < 450; ++i) {
        const std::string name = "s" + std::to_string(i) + ".korb";
        writeFile(downloads_ + "/CC1/" + name, pattern(10 + i % 3, i));
        files.push_back({name, "S/" + name});
        total += 10 + i % 3;
    }
    EXPECT_EQ(write(files), (Lines{"WriteCardInit " + std::to_string(total) + " copying",
                                   "WriteCardProgress " + std::to_string(total) + " " + card_ +
                                       "/S/s449.korb copying",
                                   "WriteCard success"}));
    for (int i = 0; i < 450; i += 149) {
        EXPECT_EQ(readFile(card_ + "/S/s" + std::to_string(i) + ".korb"), pattern(10 + i % 3, i));
    }
    EXPECT_TRUE(noTemporaryFiles(card_));
}

// Progress follows the card, not the page cache: when a progress answer goes out, what the
// answer before it counted is on the device, so at most the last block (or the last 16 MiB
// of small files) is still to be written, for one large file, for a run of many, and for a
// run of small files too many to be waited for one by one (flushed together).
TEST_F(WriteCard, ProgressAnswersFollowTheCard) {
    if (!cacheStatWorks(card_)) GTEST_SKIP() << "no cachestat in this kernel";
    const long long blockPages = static_cast<long long>(BLOCK / ::sysconf(_SC_PAGESIZE));
    struct Case {
        int count;
        std::size_t size;
        std::size_t answers;
    };
    for (const Case& c :
         {Case{1, 4 * BLOCK + 1, 5}, Case{40, 1u << 20, 3}, Case{1200, 20u << 10, 2}}) {
        SCOPED_TRACE(c.count);
        std::vector<std::pair<std::string, std::string>> files;
        for (int i = 0; i < c.count; ++i) {
            const std::string name = "w" + std::to_string(i) + ".korb";
            writeFile(downloads_ + "/CC1/" + name, pattern(c.size, static_cast<unsigned>(i)));
            files.push_back({name, "W/" + name});
        }
        std::vector<long long> behind;  // at each progress answer
        recorder_.clear();
        recorder_.setHook([&](const Kavel::Event& event) {
            if (event.getType() == "WriteCardProgress") behind.push_back(pagesNotOnTheDevice(card_));
        });
        const Lines lines = write(files);
        recorder_.setHook(nullptr);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "WriteCard success");
        ASSERT_EQ(behind.size(), c.answers);
        for (const long long pages : behind) {
            EXPECT_GE(pages, 0);
            EXPECT_LE(pages, blockPages);
        }
        EXPECT_EQ(readFile(card_ + "/W/w0.korb"), pattern(c.size, 0));
        std::filesystem::remove_all(card_ + "/W");
    }
}

TEST_F(WriteCard, ReplacesAChartAlreadyOnTheCard) {
    writeFile(card_ + "/CHARTS/a.korb", pattern(5000, 3));
    writeFile(card_ + "/CHARTS/keep.korb", "other chart");
    const std::string update = pattern(300, 4);
    writeFile(downloads_ + "/CC1/a.korb", update);

    Lines lines = write({{"a.korb", "CHARTS/a.korb"}});

    EXPECT_EQ(lines.back(), "WriteCard success");
    EXPECT_EQ(readFile(card_ + "/CHARTS/a.korb"), update);
    EXPECT_EQ(readFile(card_ + "/CHARTS/keep.korb"), "other chart");
    EXPECT_EQ(tree(card_), (Lines{"CHARTS/", "CHARTS/a.korb", "CHARTS/keep.korb"}));
}

// A run of many files closes each copy at once and flushes the card once; a run of few keeps
// its copies open until each one's own flush. Both put every file in place, a file listed
// twice once, and a stop half-way leaves neither temporary files nor a new chart.
TEST_F(WriteCard, ManyAndFewFilesAllInPlaceAndAStopLeavesNothing) {
    for (int count : {3, 45}) {
        SCOPED_TRACE(count);
        std::vector<std::pair<std::string, std::string>> files;
        std::uint64_t total = 0;
        for (int i = 0; i < count; ++i) {
            const std::string name = "f" + std::to_string(i) + ".korb";
            const std::string bytes = pattern(100 + i, 20 + i);
            writeFile(downloads_ + "/CC1/" + name, bytes);
            files.push_back({name, "D" + std::to_string(i % 20) + "/" + name});
            total += bytes.size();
        }
        files.push_back(files.front());
        total += 100;
        writeFile(card_ + "/D0/f0.korb", "old chart");

        recorder_.clear();
        Lines lines = write(files);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "WriteCardInit " + std::to_string(total) + " copying");
        EXPECT_EQ(lines.back(), "WriteCard success");
        EXPECT_EQ(lines.size(), 3u);  // one progress answer for the run
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(readFile(card_ + "/" + files[i].second), pattern(100 + i, 20 + i)) << i;
        }
        EXPECT_TRUE(noTemporaryFiles(card_));

        // Stopped after a first copy of a whole block: the charts already there stay as
        // they were.
        writeFile(card_ + "/D0/f0.korb", "old chart");
        writeFile(downloads_ + "/CC1/block.korb", pattern(BLOCK, 19));
        files.insert(files.begin(), {"block.korb", "D1/block.korb"});
        recorder_.clear();
        recorder_.setHook([&](const Kavel::Event& event) {
            if (event.getType() == "WriteCardProgress") device_->cancelOperation();
        });
        lines = write(files);
        recorder_.setHook(nullptr);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "WriteCard aborted Write aborted");
        EXPECT_EQ(readFile(card_ + "/D0/f0.korb"), "old chart");
        EXPECT_TRUE(noTemporaryFiles(card_));
        std::filesystem::remove_all(card_);
        std::filesystem::create_directories(card_);
        // Another card: the enumeration that lists it notes its root anew.
        device_->noteCardIdentity();
    }
}

// No copy takes its final name before every copy is on the card: while they are written
// the card shows none of them, or, past the copies the open-file limit lets the run hold
// open, only temporary names; at the end every file is in place and no temporary is left.
TEST_F(WriteCard, NoCopyIsNamedBeforeAllAreWrittenWhateverTheOpenFileLimit) {
    Crowd crowd;
    ASSERT_NO_FATAL_FAILURE(makeCrowd(crowd));
    const int count = crowd.count;
    for (bool limited : {false, true}) {
        SCOPED_TRACE(limited);
        std::filesystem::remove_all(card_ + "/N");
        writeFile(card_ + "/N/n0.korb_TMP", "a leftover of an interrupted write");
        ASSERT_TRUE(crowd.limit.lower(limited ? crowd.low : crowd.limit.current()));
        std::size_t seen = 0, named = 0;
        recorder_.clear();
        recorder_.setHook([&](const Kavel::Event& event) {
            if (event.getType() != "WriteCardProgress") return;
            for (const auto& entry : tree(card_ + "/N")) {
                ++seen;
                if (entry.size() < 4 || entry.substr(entry.size() - 4) != "_TMP") ++named;
            }
        });
        const Lines lines = write(crowd.files);
        recorder_.setHook(nullptr);
        ASSERT_TRUE(crowd.limit.restore());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "WriteCard success");
        EXPECT_EQ(named, 0u);
        // Unlimited: only the leftover shows; limited: the copies past the limit too.
        if (limited) EXPECT_GT(seen, 1u);
        else EXPECT_EQ(seen, 1u);
        EXPECT_EQ(tree(card_ + "/N").size(), std::size_t(count));
        for (int i = 0; i < count; i += 7) {
            EXPECT_EQ(readFile(card_ + "/N/n" + std::to_string(i) + ".korb"), pattern(50 + i, i)) << i;
        }
        EXPECT_TRUE(noTemporaryFiles(card_));
    }
}

// A folder moved away while the copies past the open-file limit sit in it under temporary
// names, and an empty one made in its place: the write fails, names nothing in the new
// folder and takes its temporary files out of the moved one.
TEST_F(WriteCard, AFolderReplacedDuringACrowdedWriteKeepsNoTemporaryFile) {
    namespace fs = std::filesystem;
    Crowd crowd;
    ASSERT_NO_FATAL_FAILURE(makeCrowd(crowd));
    fs::remove_all(temp_ + "/away");
    ASSERT_TRUE(crowd.limit.lower(crowd.low));
    bool moved = false;
    recorder_.setHook([&](const Kavel::Event& event) {
        if (moved || event.getType() != "WriteCardProgress" || tree(card_ + "/N").empty()) return;
        moved = true;
        fs::rename(card_ + "/N", temp_ + "/away");
        fs::create_directories(card_ + "/N");
    });
    const Lines lines = write(crowd.files);
    recorder_.setHook(nullptr);
    ASSERT_TRUE(crowd.limit.restore());
    ASSERT_TRUE(moved);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("WriteCard file_write_error Unable to rename file " + card_ + "/N/", 0),
              0u)
        << lines.back();
    EXPECT_TRUE(fs::is_empty(card_ + "/N"));
    EXPECT_TRUE(tree(temp_ + "/away").empty());
    fs::remove_all(temp_ + "/away");
}

// The writes of the whole process share one allowance of open copies: a second large write
// that runs while the first holds its whole part open still finds files to open, makes its
// copies under temporary names and completes.
TEST_F(WriteCard, TwoLargeWritesAtOnceShareTheOpenFileAllowance) {
    Crowd crowd;  // the allowance: the files open now and 30 more
    ASSERT_NO_FATAL_FAILURE(makeCrowd(crowd));
    const int count = crowd.count;
    const std::string other = temp_ + "/other";
    std::filesystem::create_directories(other);
    writeDriveTable({"2\t" + card_, "2\t" + other});
    auto second = std::make_shared<KordoPlugin::CardReaderDevice>(other);
    auto secondWrite = request(crowd.files);
    secondWrite.setOperationCode("op2");

    // The first write's last progress comes once it holds every copy it keeps open.
    const std::string last = card_ + "/N/n" + std::to_string(count - 1) + ".korb";
    const std::size_t before = recorder_.count("WriteCard");
    std::atomic<bool> started{false};
    bool secondDone = false;
    recorder_.setHook([&](const Kavel::Event& event) {
        const auto* progress = dynamic_cast<const Drovane::Responses::WriteCardProgress*>(&event);
        if (progress == nullptr || progress->getCurrentItem() != last || started.exchange(true)) return;
        second->executeOperation(KordoPlugin::OPERATION_WRITE, "op2", secondWrite, listener_.get());
        // The first write cannot end before this returns: the end counted is the second's.
        secondDone = recorder_.waitFor("WriteCard", before + 1);
    });
    ASSERT_TRUE(crowd.limit.lower(crowd.low));
    write(crowd.files);
    const bool both = recorder_.waitFor("WriteCard", before + 2);
    recorder_.setHook(nullptr);
    ASSERT_TRUE(crowd.limit.restore());
    ASSERT_TRUE(started && secondDone && both);
    const Lines lines = recorder_.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "WriteCard success"), 2) << ::testing::PrintToString(lines);
    for (const std::string& card : {card_, other}) {
        EXPECT_EQ(tree(card + "/N").size(), std::size_t(count)) << card;
        for (int i = 0; i < count; i += 7)
            EXPECT_EQ(readFile(card + "/N/n" + std::to_string(i) + ".korb"), pattern(50 + i, i)) << card << i;
        EXPECT_TRUE(noTemporaryFiles(card)) << card;
    }
    second.reset();
}

TEST_F(WriteCard, LeftoverTemporaryFilesNeverWriteThroughALink) {
    writeFile(temp_ + "/victim", "must stay");
    writeFile(card_ + "/a.korb_TMP", "a leftover of an interrupted write");
    std::filesystem::create_symlink(temp_ + "/victim", card_ + "/b.korb_TMP");
    std::filesystem::create_symlink(temp_ + "/created-outside", card_ + "/c.korb_TMP");
    for (const char* name : {"a.korb", "b.korb", "c.korb"}) writeFile(downloads_ + "/CC1/" + name, name);

    EXPECT_EQ(write({{"a.korb", "a.korb"}, {"b.korb", "b.korb"}, {"c.korb", "c.korb"}}).back(),
              "WriteCard success");
    EXPECT_EQ(tree(card_), (Lines{"a.korb", "b.korb", "c.korb"}));
    EXPECT_EQ(readFile(card_ + "/b.korb"), "b.korb");
    EXPECT_FALSE(std::filesystem::is_symlink(card_ + "/b.korb"));
    EXPECT_EQ(readFile(temp_ + "/victim"), "must stay");
    EXPECT_FALSE(exists(temp_ + "/created-outside"));
}

TEST_F(WriteCard, FindsSourcesOnFixedDrivesUnderTheSearchFolders) {
    const std::string x = pattern(700, 5);
    writeFile(hdd_ + "/maps2/x.korb", x);
    Lines lines = write({{"x.korb", "x.korb"}});
    EXPECT_EQ(lines.back(), "WriteCard success");
    EXPECT_EQ(readFile(card_ + "/x.korb"), x);
    EXPECT_TRUE(log_->contains("Found 1 drives"));
}

TEST_F(WriteCard, RefusalsBeforeAnythingIsWritten) {
    writeFile(downloads_ + "/CC1/a.korb", pattern(10, 6));
    writeFile(temp_ + "/secret.korb", "not a chart of the download folder");
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        Lines expected;
    } cases[] = {
        {"empty list", {}, {"WriteCard file_not_found Files not found, write not started"}},
        {"missing source",
         {{"a.korb", "a.korb"}, {"missing.korb", "m.korb"}},
         {"WriteCard file_not_found Files not found, write not started"}},
        {"source outside the download folders",
         {{"../../secret.korb", "s.korb"}},
         {"WriteCard file_not_found Files not found, write not started"}},
        {"destination outside the card",
         {{"a.korb", "../escaped.korb"}},
         {"WriteCard write_card_error Error while writing card"}},
        {"absolute destination",
         {{"a.korb", temp_ + "/escaped.korb"}},
         {"WriteCard write_card_error Error while writing card"}},
    };
    for (auto& c : cases) {
        recorder_.clear();
        EXPECT_EQ(write(c.files), c.expected) << c.name;
        EXPECT_TRUE(tree(card_).empty()) << c.name;
    }
    EXPECT_FALSE(exists(temp_ + "/escaped.korb"));
    EXPECT_TRUE(log_->contains("Unable to find file missing.korb"));
}

TEST_F(WriteCard, ReadOnlyCardIsNotWritable) {
    writeFile(downloads_ + "/CC1/a.korb", pattern(10, 7));
    // A card that refuses new files, as a write-protected one does (where the flag can be
    // set here).
    TestSupport::ImmutableFolder readOnly(card_);
    if (readOnly.isSet()) {
        const Lines lines = write({{"a.korb", "a.korb"}});
        readOnly.release();
        EXPECT_EQ(lines, (Lines{"WriteCard write_protected Card is not writable"}));
        EXPECT_TRUE(tree(card_).empty());
        recorder_.clear();
    }
    // A card root that is a regular file can never take a file, whoever runs the test.
    std::filesystem::remove_all(card_);
    writeFile(card_, "");
    EXPECT_EQ(write({{"a.korb", "a.korb"}}), (Lines{"WriteCard write_protected Card is not writable"}));
    EXPECT_TRUE(log_->contains("Can't write to " + card_));
}

TEST_F(WriteCard, FolderThatCannotBeMade) {
    writeFile(downloads_ + "/CC1/a.korb", pattern(10, 8));
    writeFile(card_ + "/CHARTS", "a file where the folder should be");
    Lines lines = write({{"a.korb", "CHARTS/a.korb"}});
    EXPECT_EQ(lines, (Lines{"WriteCardInit 10 copying",
                            "WriteCard directory_create_error Unable to create directory"}));
    EXPECT_TRUE(log_->contains("Unable to create directory tree " + card_ + "/CHARTS"));
}

TEST_F(WriteCard, FailedRenameKeepsOldCopiesAndLeavesNoTemporaryFile) {
    writeFile(downloads_ + "/CC1/b.korb", pattern(20, 10));
    writeFile(downloads_ + "/CC1/a.korb", pattern(30, 11));
    writeFile(card_ + "/Z/b.korb", "old b");
    std::filesystem::create_directories(card_ + "/A/a.korb");  // a folder under the final name

    // Renames follow the temporary paths' order: A/... fails before Z/... is touched.
    Lines lines = write({{"b.korb", "Z/b.korb"}, {"a.korb", "A/a.korb"}});
    EXPECT_EQ(lines.back(),
              "WriteCard file_write_error Unable to rename file " + card_ + "/A/a.korb_TMP");
    EXPECT_EQ(readFile(card_ + "/Z/b.korb"), "old b");
    EXPECT_TRUE(noTemporaryFiles(card_));
}

TEST_F(WriteCard, FullCardKeepsTheOldCopy) {
    const std::string big = pattern(3 << 20, 15);
    writeFile(downloads_ + "/CC1/big.korb", big);
    writeFile(card_ + "/big.korb", "the old copy");
    // Files may grow to 1 MiB only: every longer write fails as on a full card.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Lines lines = write({{"big.korb", "big.korb"}});
    ::setrlimit(RLIMIT_FSIZE, &old);

    EXPECT_EQ(lines, (Lines{"WriteCardInit " + std::to_string(big.size()) + " copying",
                            "WriteCard file_write_error File write failure"}));
    EXPECT_TRUE(log_->contains("Error while writing file " + card_ + "/big.korb"));
    EXPECT_EQ(readFile(card_ + "/big.korb"), "the old copy");
    EXPECT_TRUE(noTemporaryFiles(card_));
}

// The copy cannot be made: the write's own error names the file, the log says why.
TEST_F(WriteCard, FolderThatTakesNoFileEndsWithTheWritesError) {
    writeFile(downloads_ + "/CC1/a.korb", "new chart");
    writeFile(card_ + "/CHARTS/a.korb", "old chart");
    ImmutableFolder locked(card_ + "/CHARTS");
    if (!locked.ok()) GTEST_SKIP() << "chattr +i is not allowed here";
    EXPECT_EQ(write({{"a.korb", "CHARTS/a.korb"}}),
              (Lines{"WriteCardInit 9 copying",
                     "WriteCard write_card_error Unable to create file " + card_ + "/CHARTS/a.korb"}));
    EXPECT_TRUE(log_->contains("Unable to create file " + card_ + "/CHARTS/a.korb: "));
    EXPECT_EQ(readFile(card_ + "/CHARTS/a.korb"), "old chart");
    EXPECT_TRUE(noTemporaryFiles(card_));
}

TEST_F(WriteCard, CancelAtABlockBoundary) {
    const std::string big = pattern(2 * BLOCK + 5, 12);
    writeFile(downloads_ + "/CC1/big.korb", big);
    writeFile(card_ + "/big.korb", "the old copy");
    recorder_.setHook([this](const Kavel::Event& event) {
        if (event.getType() == "WriteCardProgress") device_->cancelOperation();
    });

    Lines lines = write({{"big.korb", "big.korb"}});

    EXPECT_EQ(lines, (Lines{"WriteCardInit " + std::to_string(big.size()) + " copying",
                            "WriteCardProgress " + std::to_string(BLOCK) + " " + card_ +
                                "/big.korb copying",
                            "CancelOperation success", "WriteCard aborted Write aborted"}));
    EXPECT_EQ(readFile(card_ + "/big.korb"), "the old copy");
    EXPECT_TRUE(noTemporaryFiles(card_));
    EXPECT_TRUE(log_->contains("Requested to cancel"));

    // The next write on the same device runs to its end.
    recorder_.setHook(nullptr);
    recorder_.clear();
    EXPECT_EQ(write({{"big.korb", "big.korb"}}).back(), "WriteCard success");
    EXPECT_EQ(readFile(card_ + "/big.korb"), big);
}

TEST_F(WriteCard, EjectAfterTheWrite) {
    writeFile(downloads_ + "/CC1/a.korb", pattern(10, 13));
    EXPECT_EQ(write({{"a.korb", "a.korb"}}, true).back(), "WriteCard success");
    EXPECT_NE(readFile(volumeLog_).find("open " + card_), std::string::npos);
    EXPECT_NE(readFile(driveTable_).find("ejected"), std::string::npos);

    // A volume that stays locked: every file is in place, the eject fails.
    recorder_.clear();
    writeFile(driveTable_, "2\t" + card_ + "\tlockfail=50\n");
    writeFile(downloads_ + "/CC1/b.korb", pattern(10, 14));
    EXPECT_EQ(write({{"b.korb", "b.korb"}}, true).back(), "WriteCard eject_error Failed to eject card");
    EXPECT_EQ(readFile(card_ + "/b.korb"), pattern(10, 14));
    EXPECT_TRUE(log_->contains("Failed to eject volume " + card_));
}

// The card's folder goes while the copy is written: the write fails at its rename, and a
// chart that was on the card is never lost. The card's root itself moved, or a link put in
// its place, changes nothing: the write goes on with the card it started on.
TEST_F(WriteCard, ACardFolderThatVanishesDuringTheWriteFailsIt) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::string moved;  // where the old chart is afterwards; empty when deleted
        std::function<void()> vanish;
        std::string error;  // the final error's text; empty: the write succeeds
        std::string replacement;  // a folder put in the card folder's place: stays empty
    };
    const std::string renameError = "Unable to rename file " + card_ + "/CHARTS/a.korb_TMP";
    const std::vector<Case> cases = {
        {"folder removed", "", [this] { fs::remove_all(card_ + "/CHARTS"); }, renameError, ""},
        {"folder renamed away", temp_ + "/away/a.korb",
         [this] { fs::rename(card_ + "/CHARTS", temp_ + "/away"); }, renameError, ""},
        {"card root renamed away", temp_ + "/away/CHARTS/a.korb",
         [this] { fs::rename(card_, temp_ + "/away"); }, "", ""},
        {"folder replaced by another", temp_ + "/away/a.korb",
         [this] {
             fs::rename(card_ + "/CHARTS", temp_ + "/away");
             fs::create_directories(card_ + "/CHARTS");
         },
         renameError, card_ + "/CHARTS"},
        // A link in the card root's place never leads off the card.
        {"card root replaced by a link", temp_ + "/away/CHARTS/a.korb",
         [this] {
             fs::rename(card_, temp_ + "/away");
             fs::create_directories(temp_ + "/elsewhere/CHARTS");
             fs::create_directory_symlink(temp_ + "/elsewhere", card_);
         },
         "", temp_ + "/elsewhere/CHARTS"},
    };
    writeFile(downloads_ + "/CC1/a.korb", pattern(300, 4));
    for (const auto& c : cases) {
        fs::remove_all(temp_ + "/away");
        fs::remove_all(temp_ + "/elsewhere");
        if (fs::is_symlink(card_)) fs::remove(card_);
        fs::remove_all(card_ + "/CHARTS");
        fs::create_directories(card_);
        // The card may be a new folder (a case before moved it): the enumeration notes it.
        device_->noteCardIdentity();
        writeFile(card_ + "/CHARTS/a.korb", "old chart");
        recorder_.clear();
        recorder_.setHook([&](const Kavel::Event& event) {
            if (event.getType() == "WriteCardProgress") c.vanish();
        });
        Lines lines = write({{"a.korb", "CHARTS/a.korb"}});
        recorder_.setHook(nullptr);
        EXPECT_EQ(lines.back(), c.error.empty() ? std::string("WriteCard success")
                                                : "WriteCard file_write_error " + c.error)
            << c.name;
        if (!c.moved.empty()) {
            EXPECT_EQ(readFile(c.moved), c.error.empty() ? pattern(300, 4) : "old chart") << c.name;
        }
        if (!c.replacement.empty()) {
            EXPECT_TRUE(fs::is_empty(c.replacement)) << c.name;
        }
    }
    if (fs::is_symlink(card_)) fs::remove(card_);
}

}  // namespace
}  // namespace KordoTest
