/*
 * Checks the logger's file policies, its line format and its minimum level. Logger::instance() is
 * shared by the whole process, so the fixture sets the level before each test and takes policies
 * and level back afterwards. The tests on files follow one course: prepare a temporary folder, add
 * a policy for it, log, remove the policies, then read the files back. The format test captures
 * lines in memory instead.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "Pexo/Logger.h"
#include "Pexo/NewestFileLog.h"
#include "TempDir.h"

namespace {

// Keeps the lines the logger writes.
class CapturePolicy : public Pexo::LogPolicy {
public:
    // The vector stays the test's own; it must outlive the last line logged while this policy is
    // installed.
    explicit CapturePolicy(std::vector<std::string>* lines) : lines_(lines) {}
    void write(const std::string& line) override { lines_->push_back(line); }

private:
    std::vector<std::string>* lines_;
};

// The cleanup sits in TearDown because a failed ASSERT leaves the test body early, and a policy
// left behind would receive the next test's lines.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { Pexo::Logger::instance().setMinLevel(3); }
    void TearDown() override {
        Pexo::Logger::instance().removeAllPolicies();
        Pexo::Logger::instance().setMinLevel(3);
    }
};

// The directory iterator gives no fixed order, so the names are sorted. With the zero-padded
// "%04d" numbers, name order is also number order, which the thread test relies on to read files
// as they were filled.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST_F(LoggerTest, RollingFilesStopAtTheCountAndWrapToTheFirst) {
    TempDir dir;
    // Three files of at most 1000 bytes. A line takes at least 103 bytes, so a file holds nine at
    // most and all three hold 27 of the 100 lines: the first must be gone and the last must be
    // there.
    Pexo::Logger::instance().addPolicy(new Pexo::LogToRollingFilePolicy(dir.path(), "T-%04d.log", 3, 1000));
    // Each line is well over 100 bytes with the stamp; 100 lines fill three files many times.
    for (int i = 0; i < 100; ++i)
        Pexo::Logger::instance().logTagf(3, "tag", "line %03d %s", i, std::string(60, 'x').c_str());
    Pexo::Logger::instance().removeAllPolicies();

    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"T-0000.log", "T-0001.log", "T-0002.log"}));
    std::string all;
    for (const auto& name : filesIn(dir.path())) {
        std::string text = TempDir::read(dir / name);
        EXPECT_LE(text.size(), 1000u) << name;
        EXPECT_FALSE(text.empty()) << name;
        all += text;
    }
    EXPECT_NE(all.find("line 099"), std::string::npos);
    EXPECT_EQ(all.find("line 000"), std::string::npos);  // overwritten when the files wrapped
}

TEST_F(LoggerTest, LinesOfManyThreadsRollOverWholeOnceEachAndInEachThreadsOrder) {
    TempDir dir;
    constexpr int THREADS = 8, LINES = 300;
    constexpr unsigned long long FILE_SIZE = 4000;
    // Room for every line (about 100 bytes each): nothing is overwritten by a wrap.
    Pexo::Logger::instance().addPolicy(new Pexo::LogToRollingFilePolicy(dir.path(), "T-%04d.log", 200, FILE_SIZE));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < LINES; ++i)
                Pexo::Logger::instance().logTagf(3, "tag", "thread %d line %03d %s", t, i,
                                                 std::string(static_cast<size_t>(20 + (i * 7 + t) % 50), 'x').c_str());
        });
    for (auto& thread : threads) thread.join();
    Pexo::Logger::instance().removeAllPolicies();

    // Files in the order they were filled: T-0000, T-0001, ... (no wrap).
    std::map<int, int> nextLine;  // thread -> line expected next
    // regex_match has to cover the whole line, so two lines run together, or one split between two
    // files, do not fit this shape.
    const std::regex shape(R"(\S+ \S+ 3 \d+ tag: thread (\d) line (\d{3}) (x+))");
    int files = 0;
    for (const auto& name : filesIn(dir.path())) {
        std::string text = TempDir::read(dir / name);
        ++files;
        EXPECT_LE(text.size(), FILE_SIZE) << name;
        ASSERT_FALSE(text.empty()) << name;
        EXPECT_EQ(text.back(), '\n') << name;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, shape)) << name << ": " << line;
            const int t = std::stoi(m[1]), i = std::stoi(m[2]);
            // A thread not met before starts at 0 in the map. A lost, repeated or swapped line
            // breaks the count; it is then set anew from the line found, so that one gap is not
            // reported again for each line after it.
            EXPECT_EQ(i, nextLine[t]) << name << ": " << line;
            EXPECT_EQ(m[3].length(), 20 + (i * 7 + t) % 50) << name << ": " << line;
            nextLine[t] = i + 1;
        }
    }
    // Shows that rolling really took place under load. The 2400 lines average at least 96 bytes,
    // some 231,600 in all, which needs at least 58 files of 4000 bytes.
    EXPECT_GT(files, 20);
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(nextLine[t], LINES) << "thread " << t;
}

TEST_F(LoggerTest, ANewPolicyContinuesInTheNewestFile) {
    TempDir dir;
    TempDir::write(dir / "T-0000.log", "old zero\n");
    TempDir::write(dir / "T-0001.log", "newest one\n");
    TempDir::write(dir / "T-0002.log", "old two\n");
    // Same second, different nanoseconds: only a precise comparison finds file 1.
    timespec times[2] = {{1700000000, 100}, {1700000000, 100}};
    // The times are set after the writes, since writing stamps a file with the present time. The
    // second element is the modification time.
    utimensat(AT_FDCWD, (dir / "T-0000.log").c_str(), times, 0);
    utimensat(AT_FDCWD, (dir / "T-0002.log").c_str(), times, 0);
    timespec newer[2] = {{1700000000, 900}, {1700000000, 900}};
    utimensat(AT_FDCWD, (dir / "T-0001.log").c_str(), newer, 0);

    Pexo::Logger::instance().addPolicy(new Pexo::LogToRollingFilePolicy(dir.path(), "T-%04d.log", 3, 100000));
    Pexo::Logger::instance().log(3, "tag", "appended");
    Pexo::Logger::instance().removeAllPolicies();

    std::string one = TempDir::read(dir / "T-0001.log");
    // rfind with position 0 matches only at the start, so this says the old text is still in front
    // and the new line came after it.
    EXPECT_EQ(one.rfind("newest one\n", 0), 0u);
    EXPECT_NE(one.find("tag: appended"), std::string::npos);
    EXPECT_EQ(TempDir::read(dir / "T-0000.log"), "old zero\n");
    EXPECT_EQ(TempDir::read(dir / "T-0002.log"), "old two\n");
}

// A program that only leaves a word in another one's log appends to the file that one
// writes in, however full, and starts, truncates or rolls no file.
TEST_F(LoggerTest, ALineForAnotherProgramsLogGoesToItsNewestFileAndRollsNothing) {
    TempDir dir;
    const std::string full(200, 'x');
    TempDir::write(dir / "T-0000.log", "old zero\n");
    TempDir::write(dir / "T-0001.log", full + "\n");
    TempDir::write(dir / "T-0002.log", "old two\n");
    // File 1 is the newest by 800 nanoseconds only, and is neither the first nor the last by
    // number, so picking by name would miss it.
    timespec older[2] = {{1700000000, 100}, {1700000000, 100}};
    utimensat(AT_FDCWD, (dir / "T-0000.log").c_str(), older, 0);
    utimensat(AT_FDCWD, (dir / "T-0002.log").c_str(), older, 0);
    timespec newer[2] = {{1700000000, 900}, {1700000000, 900}};
    utimensat(AT_FDCWD, (dir / "T-0001.log").c_str(), newer, 0);

    Pexo::Logger::instance().addPolicy(new Pexo::LogToNewestFilePolicy(dir.path(), "T-%04d.log", 3));
    Pexo::Logger::instance().log(6, "tag", "a word");
    Pexo::Logger::instance().removeAllPolicies();

    const std::string one = TempDir::read(dir / "T-0001.log");
    EXPECT_EQ(one.rfind(full + "\n", 0), 0u);
    // Two line ends: the one that was there and the one added.
    EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 2);
    EXPECT_NE(one.find(" 6 "), std::string::npos);
    EXPECT_NE(one.find("tag: a word\n"), std::string::npos);
    EXPECT_EQ(TempDir::read(dir / "T-0000.log"), "old zero\n");
    EXPECT_EQ(TempDir::read(dir / "T-0002.log"), "old two\n");
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"T-0000.log", "T-0001.log", "T-0002.log"}));
}

TEST_F(LoggerTest, LogFilesAreOwnerOnlyWhateverTheUmask) {
    TempDir dir;
    TempDir::write(dir / "T-0000.log", "left by an older run\n");
    ::chmod((dir / "T-0000.log").c_str(), 0644);
    // With an empty umask a new file gets exactly the mode asked for at its creation, so bits for
    // group or others cannot be hidden by the umask of whoever runs the tests. The umask belongs
    // to the process, so it is put back below.
    const mode_t previous = ::umask(0);
    // A line takes at least 122 bytes, so 300 bytes hold two and never three. Twelve lines thus
    // need six fillings of the three files. File 0 starts as 0644, so opening an existing file has
    // to narrow its mode too.
    Pexo::Logger::instance().addPolicy(new Pexo::LogToRollingFilePolicy(dir.path(), "T-%04d.log", 3, 300));
    // Enough lines to fill the kept file, create the other two and wrap to the first.
    for (int i = 0; i < 12; ++i)
        Pexo::Logger::instance().logTagf(3, "tag", "line %02d %s", i, std::string(80, 'x').c_str());
    Pexo::Logger::instance().removeAllPolicies();
    ::umask(previous);

    ASSERT_EQ(filesIn(dir.path()), (std::vector<std::string>{"T-0000.log", "T-0001.log", "T-0002.log"}));
    for (const auto& name : filesIn(dir.path())) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
}

TEST_F(LoggerTest, LogTagfFormatsAndLevelsBelowTheMinimumAreDropped) {
    std::vector<std::string> lines;
    Pexo::Logger::instance().addPolicy(new CapturePolicy(&lines));
    Pexo::Logger::instance().logTagf(3, "tag", "%s=%d", "a", 1);
    Pexo::Logger::instance().log(1, "tag", "detail");
    // A message of 5000 characters must arrive uncut, which a fixed line buffer of a smaller size
    // would not manage.
    Pexo::Logger::instance().log(6, "Some::method", std::string(5000, 'y'));
    // The level 1 line is missing because the fixture's minimum is 3. This is an ASSERT since both
    // elements are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} 3 \d+ tag: a=1\n)")))
        << lines[0];
    EXPECT_NE(lines[1].find("Some::method: " + std::string(5000, 'y') + "\n"), std::string::npos);

    Pexo::Logger::instance().setMinLevel(1);
    Pexo::Logger::instance().log(1, "tag", "detail");
    EXPECT_EQ(lines.size(), 3u);
}
