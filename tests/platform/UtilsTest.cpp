/*
 * Covers the small helpers: number and text conversion, file checks, exceptions and the drive
 * visitor. The conversion tests concentrate on the ends of the integer ranges and on malformed
 * text. The file tests expect a plain false where the file system refuses. The visitor is first
 * fed by hand and then by an enumerator that reads a drive table named in the environment.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <cstdint>

#include "Gondal/Win32DriveEnumerator.h"
#include "TempDir.h"
#include "platform/Exception.h"
#include "platform/FileUtils.h"
#include "platform/HelmoDriveVisitor.h"
#include "platform/StringUtils.h"

TEST(toString, WritesDecimalTextOfEveryIntegerKind) {
    EXPECT_EQ(toString(static_cast<unsigned char>(65)), "65");
    EXPECT_EQ(toString(static_cast<signed char>(-3)), "-3");
    // A char is written as its number and not as the character itself.
    EXPECT_EQ(toString('A'), "65");
    EXPECT_EQ(toString(static_cast<unsigned short>(65535)), "65535");
    EXPECT_EQ(toString(-5), "-5");
    EXPECT_EQ(toString(-5L), "-5");
    EXPECT_EQ(toString(4294967295u), "4294967295");
    EXPECT_EQ(toString(18446744073709551615UL), "18446744073709551615");
    EXPECT_EQ(toString(static_cast<std::uint64_t>(1) << 40), "1099511627776");
    // This value has no positive counterpart in its type, so a conversion that simply negated it
    // first would overflow.
    EXPECT_EQ(toString(LLONG_MIN), "-9223372036854775808");
}

// A leading blank is skipped and text after the digits is ignored. Numbers outside 0 to 65535 give
// 0 and are not wrapped: "-1" must not turn into 65535.
TEST(toUnsignedShort, ReadsALeadingNumberAndGivesZeroForNone) {
    struct Case {
        const char* text;
        unsigned short value;
    } cases[] = {
        {"32000", 32000}, {"0", 0},     {" 8080", 8080}, {"65535", 65535}, {"80abc", 80},
        {"", 0},          {"abc", 0},   {"65536", 0},    {"-1", 0},        {"99999999999999999999", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(toUnsignedShort(c.text), c.value) << '"' << c.text << '"';
}

TEST(FileUtils, AnswerFalseInsteadOfThrowing) {
    TempDir dir;
    TempDir::write(dir / "file", "x");
    EXPECT_TRUE(fileExists(dir / "file"));
    EXPECT_FALSE(fileExists(dir.path()));  // a folder is not a file
    EXPECT_FALSE(fileExists(dir / "missing"));
    EXPECT_FALSE(isDirectory(dir / "missing"));
    EXPECT_FALSE(isDirectory(dir / "file"));
    EXPECT_TRUE(isDirectory(dir.path()));

    EXPECT_TRUE(createDirectory(dir / "new"));
    EXPECT_TRUE(isDirectory(dir / "new"));
    EXPECT_FALSE(createDirectory(dir / "new"));  // exists already
    EXPECT_FALSE(createDirectory(dir / "a/b"));  // one level only

    // A name this long is beyond what the file system takes, so the calls fail with an error other
    // than "not found", which must also come back as false.
    const std::string longPath(5000, 'a');
    EXPECT_FALSE(fileExists(longPath));
    EXPECT_FALSE(isDirectory(longPath));
    EXPECT_FALSE(createDirectory(longPath));
    EXPECT_EQ(pathSeparator(), "/");
}

TEST(Exception, DescriptionJoinsMessageFileFunctionAndLine) {
    Exception e("m", "f.cpp", "fn", 42);
    EXPECT_EQ(e.getDescription(), "m\nf.cpp\nfn\n42");
    EXPECT_STREQ(e.what(), "m\nf.cpp\nfn\n42");
    try {
        HELMO_THROW(Exceptions::StartupFailure, "no ports");
    } catch (const Exceptions::HelmoException& caught) {
        // rfind with position 0 can match only at the start, so this tests the prefix and leaves
        // out the file, function and line, which change with the source.
        EXPECT_EQ(caught.getDescription().rfind("no ports\n", 0), 0u);
    }
    try {
        // Caught through the base class below, to show that the full description survives there.
        throw Exceptions::KeyNotFound("Key not found", "x.cpp", "f", 1);
    } catch (const Exception& caught) {
        EXPECT_EQ(caught.getDescription(), "Key not found\nx.cpp\nf\n1");
    }
}

TEST(HelmoDriveVisitor, KeepsRemovableAndFixedDrivesInOrder) {
    HelmoDriveVisitor visitor;
    EXPECT_TRUE(visitor.getDrives().empty());
    // Both forms of visit are called through the base class, the way an enumerator holding only a
    // DriveVisitor would call them.
    Gondal::DriveVisitor& base = visitor;
    base.visit("/media/sd", 2);
    base.visit(Gondal::DriveInfo{"/", 3, {}});
    base.visit("/mnt/cd", 5);
    base.visit(Gondal::DriveInfo{"/net", 4, {}});
    base.visit("/x", 0);
    // Types 2 and 3 are kept; 5, 4 and 0 are dropped.
    EXPECT_EQ(visitor.getDrives(), (std::list<std::string>{"/media/sd", "/"}));
}

TEST(HelmoDriveVisitor, CollectsTheDrivesOfTheDriveTable) {
    TempDir dir;
    // Each line holds type, path and optional flags, split by tabs. "/net" is dropped for its type
    // 4 and "/old" for its ejected flag although its type is 2, while lockfail=1 does not hide
    // "/card".
    TempDir::write(dir / "drives", "3\t/data\n2\t/card\tlockfail=1\n4\t/net\n2\t/old\tejected\n");
    ::setenv("VEXA_DRIVE_TABLE", (dir / "drives").c_str(), 1);
    HelmoDriveVisitor visitor;
    Gondal::Win32DriveEnumerator(visitor).enumerate(false);
    ::unsetenv("VEXA_DRIVE_TABLE");
    // The order is that of the table's lines, not sorted by path or type.
    EXPECT_EQ(visitor.getDrives(), (std::list<std::string>{"/data", "/card"}));
}
