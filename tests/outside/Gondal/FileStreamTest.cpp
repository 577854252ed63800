/*
 * Exercises the 64-bit file stream on real files in a temporary folder that each test makes for
 * itself. A test writes through one stream, closes it, and checks the outcome through a second
 * stream or straight from disk with TempDir::read. Covered are offsets past 4 GiB, the mode
 * strings, the exception type for each kind of misuse, and exclusive creation.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "Gondal/Exception.h"
#include "Gondal/Win32FileStream64.h"
#include "TempDir.h"

using Gondal::Win32FileStream64;

TEST(Win32FileStream64, SeeksAndWritesBeyondFourGigabytes) {
    TempDir dir;
    const std::uint64_t far = 5ull * 1024 * 1024 * 1024 + 7;  // sparse: takes no disk space
    Win32FileStream64 out(dir / "big.bin", "wb");
    // seek takes a signed offset, hence the cast, and returns the new absolute position. The value
    // is 5368709127; cut to 32 bits it would come back as 1073741831, so a narrow step anywhere
    // shows here.
    EXPECT_EQ(out.seek(static_cast<std::int64_t>(far)), far);
    EXPECT_EQ(out.write(4, "KORB"), 4u);
    EXPECT_EQ(out.tell(), far + 4);
    EXPECT_EQ(out.getSize(), far + 4);
    out.close();

    Win32FileStream64 in(dir / "big.bin", "rb");
    EXPECT_EQ(in.getSize(), far + 4);
    EXPECT_EQ(in.seek(-4, Win32FileStream64::SEEK_FROM_END), far);
    char buffer[8] = {0};
    EXPECT_EQ(in.read(sizeof buffer, buffer), 4u);  // short only at the end of the file
    EXPECT_EQ(std::string(buffer, 4), "KORB");
    // far - 2, then one forward, stands at far - 1, the last byte of the hole. A hole reads as
    // zero, so two bytes give "\0K".
    in.seek(static_cast<std::int64_t>(far) - 2);
    in.seek(1, Win32FileStream64::SEEK_FROM_CURRENT);
    EXPECT_EQ(in.read(2, buffer), 2u);
    EXPECT_EQ(std::string(buffer, 2), std::string("\0K", 2));
}

TEST(Win32FileStream64, ModesCreateTruncateAppendAndUpdate) {
    TempDir dir;
    std::string path = dir / "f.txt";
    struct Step {
        const char* mode;
        const char* text;
        const char* after;
    } steps[] = {
        {"w", "hello", "hello"},
        {"ab", " world", "hello world"},
        {"r+b", "J", "Jello world"},  // update in place, no truncation
        {"wb", "x", "x"},
        {"w+", "yz", "yz"},
        {"a+", "!", "yz!"},
    };
    // The steps share one file and build on each other, so their order matters: "r+b" puts J over
    // the h of the "hello world" that "ab" left, and "a+" adds to the "yz" of "w+".
    for (const Step& step : steps) {
        Win32FileStream64 stream(path, step.mode);
        stream.write(std::strlen(step.text), step.text);
        stream.close();
        EXPECT_EQ(TempDir::read(path), step.after) << step.mode;
    }
}

TEST(Win32FileStream64, RefusesMissingFilesDirectoriesAndMisuse) {
    TempDir dir;
    Win32FileStream64 stream;
    EXPECT_THROW(stream.open(dir / "missing", "r"), Gondal::FileSystemException);
    EXPECT_THROW(stream.open(dir / "missing", "r+"), Gondal::FileSystemException);
    EXPECT_THROW(stream.open(dir.path(), "r"), Gondal::FileSystemException);  // a folder is no file
    EXPECT_THROW(stream.open(dir / "f", "q"), Gondal::FileSystemException);
    // A failed open leaves the stream closed, so the same object can serve the calls below and
    // still be opened later.
    EXPECT_FALSE(stream.isOpen());

    char byte;
    EXPECT_THROW(stream.read(1, &byte), Gondal::StreamNotReadyException);
    EXPECT_THROW(stream.write(1, "x"), Gondal::StreamNotReadyException);
    EXPECT_THROW(stream.close(), Gondal::StreamNotReadyException);
    EXPECT_THROW(stream.getSize(), Gondal::StreamNotReadyException);

    stream.open(dir / "f", "w");
    EXPECT_THROW(stream.open(dir / "f", "w"), Gondal::StreamAlreadyOpenException);
    // The refused second open left the first one in force. Reading therefore fails for the mode,
    // with another exception type than on a closed stream.
    EXPECT_THROW(stream.read(1, &byte), Gondal::FileSystemException);  // write-only
    try {
        Win32FileStream64 missing(dir / "nope.bin", "rb");
        FAIL() << "opened a missing file";
    } catch (const Gondal::FileSystemException& e) {
        EXPECT_NE(e.getMessage().find(dir / "nope.bin"), std::string::npos) << e.getMessage();
    }
}

TEST(Win32FileStream64, ExclusiveCreateRefusesExistingFilesAndLinks) {
    TempDir dir;
    {
        Win32FileStream64 created(dir / "new.chk", "w+x");
        EXPECT_TRUE(created.isOpen());
    }
    TempDir::write(dir / "kept.txt", "keep");
    ::symlink((dir / "kept.txt").c_str(), (dir / "link.chk").c_str());
    ::symlink((dir / "nowhere").c_str(), (dir / "dangling.chk").c_str());
    for (const char* name : {"new.chk", "kept.txt", "link.chk", "dangling.chk"}) {
        Win32FileStream64 stream;
        EXPECT_THROW(stream.open(dir / name, "w+x"), Gondal::FileSystemException) << name;
    }
    // The refusal has to come before any truncation, or "w" would have emptied this file, directly
    // or through link.chk. Likewise the dangling link must not get its target created.
    EXPECT_EQ(TempDir::read(dir / "kept.txt"), "keep");
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
    Win32FileStream64 stream;
    EXPECT_THROW(stream.open(dir / "other", "rx"), Gondal::FileSystemException);
}
