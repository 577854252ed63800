// Helpers of the plug-in tests: a temporary folder, small files, a drive table and the
// volume log in it.
#pragma once
#include <string>
#include <vector>

#include "LogCapture.h"

namespace KordoTest {

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path() + "/" + rel
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
void makeDirs(const std::string& path);
bool exists(const std::string& path);
std::vector<std::string> readLines(const std::string& path);

// Points VEXA_DRIVE_TABLE, VEXA_VOLUME_LOG and VEXA_LOCK_RETRY_MS (1 ms) at files in dir.
// Set before any thread starts; each test runs in a process of its own.
class DriveTable {
public:
    explicit DriveTable(const TempDir& dir);
    ~DriveTable();
    // Rewrites the table: lines of "type\troot[\tflags]".
    void write(const std::vector<std::string>& lines);
    std::vector<std::string> volumeLog() const;
    const std::string& tablePath() const { return table_; }

private:
    std::string table_;
    std::string log_;
};

}  // namespace KordoTest
