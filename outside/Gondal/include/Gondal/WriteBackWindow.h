// Keeps what a writer puts into its files at most a little ahead of the device. The ranges
// added since the last advance() form the current group; advance() closes it and waits
// until the group before it is on the device. A writer that advances before each progress
// answer thus answers only when everything counted by its previous answer is on the
// device: the page cache holds at most the ranges since then unwritten.
// The first ranges of a group (up to its share of descriptors) have their write-back
// started at once and are waited for one by one. The rest, typically the many small files
// of a run, go to the device in one flush of their file system, begun when their group
// closes on a thread of the window's own, so that the writer goes on with the next group
// while the device writes this one: one write-back of many files instead of a start and a
// wait for each (on a virtual disk each start is a trip to the host).
// Owned by one writer and used on its thread only; every file added must be on one file
// system. Each range started keeps a descriptor of its file until it is waited for (the
// file stays open, so an unnamed one lives on); the window keeps one more, on the file
// system, while ranges are left to its flush.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Gondal {

class Win32FileStream64;

class WriteBackWindow {
public:
    // At most groupRanges ranges (at least one) of a group are started and held: the window
    // holds at most twice that many descriptors, and one more.
    explicit WriteBackWindow(std::size_t groupRanges = 1);
    ~WriteBackWindow();
    WriteBackWindow(const WriteBackWindow&) = delete;
    WriteBackWindow& operator=(const WriteBackWindow&) = delete;

    // Adds length bytes at offset of the open file, written already, to the current group,
    // starting their write-back while the group has descriptors to spare. Throws
    // FileSystemException, naming the file, when the device reports a failed write of a
    // range waited for (here when no descriptor is left, or in advance() and settle()):
    // that failure is then no longer reported by a later flush of the file, so the caller
    // must treat the write as failed.
    void add(const Win32FileStream64& file, std::uint64_t offset, std::uint64_t length);
    // Closes the current group and waits until the group before it is on the device.
    void advance();
    // Waits until every range added is on the device and lets every descriptor go; throws
    // as add() does.
    void settle();
    // Lets every range go without waiting (a write given up).
    void clear();
    // Lets every range go, as clear() does, and starts again with groups of groupRanges.
    void reset(std::size_t groupRanges) {
        clear();
        groupRanges_ = groupRanges > 0 ? groupRanges : 1;
    }

private:
    struct Range {
        int fd;  // our own descriptor of the file (a duplicate)
        std::uint64_t offset;
        std::uint64_t length;
        std::string path;  // for the message of a failure
    };
    struct Group {
        std::vector<Range> started;
        bool unstarted = false;  // holds ranges left to a flush of the file system
        std::uint64_t flush = 0;  // the flush asked for when the group closed (Flusher)
    };
    class Flusher;
    static void wait(int fd, std::uint64_t offset, std::uint64_t length, const std::string& path);
    // Waits for the started ranges of the groups, then for a flush of the file system begun
    // after the first closed (with second, one begun now) when one of them left ranges to
    // it; closes every descriptor of the groups, also when one fails.
    void waitFor(Group& first, Group* second);
    static void closeAll(Group& group);

    std::size_t groupRanges_ = 1;
    Group previous_;  // the last complete group, still to be waited for
    Group current_;   // the group being gathered
    // A duplicate of the first file whose ranges were left to the flush: the flush goes to
    // its file system and reports a failed write-back there since that file was opened.
    int fileSystem_ = -1;
    std::string fileSystemPath_;  // that file's path, for the message of a failure
    std::unique_ptr<Flusher> flusher_;  // flushes fileSystem_; made with it
};

}  // namespace Gondal
