// Keeps what a writer puts into its files at most a little ahead of the device. Each range
// added has its write-back started at once and joins the current group; advance() closes
// the group and waits until the one before it is on the device. A writer that advances
// before each progress answer thus answers only when everything counted by its previous
// answer is on the device: the page cache holds at most the ranges since then unwritten.
// Owned by one writer and used on its thread only. Each range held keeps a descriptor of
// its file until it is waited for (the file stays open, so an unnamed one lives on).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Gondal {

class Win32FileStream64;

class WriteBackWindow {
public:
    // A group of groupRanges ranges (at least one) closes by itself: the window holds at
    // most twice that many descriptors.
    explicit WriteBackWindow(std::size_t groupRanges = 1) { reset(groupRanges); }
    ~WriteBackWindow() { clear(); }
    WriteBackWindow(const WriteBackWindow&) = delete;
    WriteBackWindow& operator=(const WriteBackWindow&) = delete;

    // Starts the write-back of length bytes at offset of the open file and adds them to
    // the current group. Throws FileSystemException, naming the file, when the device
    // reports a failed write of a range waited for (here when the group fills up, or in
    // advance() and settle()): that failure is then no longer reported by a later flush of
    // the file, so the caller must treat the write as failed.
    void add(const Win32FileStream64& file, std::uint64_t offset, std::uint64_t length);
    // Closes the current group and waits until the group before it is on the device.
    void advance();
    // Waits until every range held is on the device; throws as add() does.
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
    static void wait(int fd, std::uint64_t offset, std::uint64_t length, const std::string& path);
    // Waits for the ranges and closes their descriptors, also when one fails.
    static void waitAll(std::vector<Range>& ranges);
    static void closeAll(std::vector<Range>& ranges);

    std::size_t groupRanges_ = 1;
    std::vector<Range> previous_;  // the last complete group, still to be waited for
    std::vector<Range> current_;   // the group being gathered
};

}  // namespace Gondal
