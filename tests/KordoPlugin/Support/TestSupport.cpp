/*
 * Gives a plug-in test its surroundings: a temporary folder, helpers for small files, and a drive
 * table with its volume log. A DriveTable keeps both files in a TempDir and publishes their paths
 * through environment variables, so the folder has to stay for as long as the table is in use. The
 * core library's shutdown is hooked in here as well, to run after the tests.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "Drovane/Root.h"

namespace fs = std::filesystem;

namespace KordoTest {

namespace {
// The core library's threads are joined before the process ends, as the service does,
// so nothing still runs in the plug-in while the libraries are torn down.
class CoreLibraryShutdown : public ::testing::Environment {
public:
    void TearDown() override { Drovane::Root::shutdown(); }
};
// Registered during static initialisation, before the tests run. GoogleTest owns the object from
// then on, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const coreShutdown =
    ::testing::AddGlobalTestEnvironment(new CoreLibraryShutdown());
}  // namespace

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kordo-test-XXXXXX").string();
    // mkdtemp() replaces the X's in place, so it is given the string's own buffer, and pattern
    // holds the real name afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have taken permissions away from the folder; remove_all() needs them back to
    // empty it. The error_code overloads report failures without throwing out of the destructor.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void makeDirs(const std::string& path) { fs::create_directories(path); }

bool exists(const std::string& path) {
    std::error_code ignored;
    // Does not follow links, so a link whose target is gone still exists here.
    return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    // A file that cannot be opened gives an empty list, just as an empty file does.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

DriveTable::DriveTable(const TempDir& dir) : table_(dir / "drives.tab"), log_(dir / "volume.log") {
    // The table exists, with its heading only, before the variable names it.
    write({});
    ::setenv("VEXA_DRIVE_TABLE", table_.c_str(), 1);
    ::setenv("VEXA_VOLUME_LOG", log_.c_str(), 1);
    ::setenv("VEXA_LOCK_RETRY_MS", "1", 1);
}

DriveTable::~DriveTable() {
    ::unsetenv("VEXA_DRIVE_TABLE");
    ::unsetenv("VEXA_VOLUME_LOG");
    ::unsetenv("VEXA_LOCK_RETRY_MS");
}

void DriveTable::write(const std::vector<std::string>& lines) {
    const std::string temp = table_ + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << "# type\troot\tflags\n";
        for (const auto& line : lines) out << line << "\n";
    }
    // The block above has closed the stream, so the new file is complete. The rename replaces the
    // table in one step: a reader finds the old table or the new one, not a half-written one.
    fs::rename(temp, table_);
}

std::vector<std::string> DriveTable::volumeLog() const { return readLines(log_); }

}  // namespace KordoTest
