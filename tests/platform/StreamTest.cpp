/*
 * Checks the file stream template against real files in a temporary folder. The first test calls
 * each operation in the wrong state and compares the exception type and text, then lets an open
 * fail in the platform layer. The second writes one file through several overloads, leaves the
 * closing to the destructor, and reads the file back in parts. The read test depends on the exact
 * bytes written before it, since its offsets count into them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "TempDir.h"
#include "TestFiles.h"
#include "platform/Stream_T.h"

namespace {

using TestSupport::openDescriptors;

// E is the exact kind of exception wanted, or a base of it; an unrelated type passes through and
// fails the test.
template <class E>
void expectThrowWithMessage(const std::function<void()>& action, const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(e.getMessage(), message);
    }
}

}  // namespace

TEST(Stream_T, GuardsUseTheirExactTexts) {
    TempDir dir;
    FileStream64_T<> stream;
    char buffer[4];
    Packet_T<char> packet(1, "x");
    using NotReady = Gondal::StreamNotReadyException;
    expectThrowWithMessage<NotReady>([&] { stream.close(); }, "Can't close the stream because it is not open!");
    expectThrowWithMessage<NotReady>([&] { stream.read(buffer, 4); }, "Can't read from a closed stream!");
    expectThrowWithMessage<NotReady>([&] { stream.read(4, buffer); }, "Can't read from a closed stream!");
    expectThrowWithMessage<NotReady>([&] { stream.read(4); }, "Can't read from a closed stream!");
    expectThrowWithMessage<NotReady>([&] { stream.write("x", 1); }, "Can't write to a closed stream!");
    expectThrowWithMessage<NotReady>([&] { stream.write(1, "x"); }, "Can't write to a closed stream!");
    expectThrowWithMessage<NotReady>([&] { stream.write(packet); }, "Can't write to a closed stream!");

    // Mode "wb" creates the file, so the second open fails because of the stream's state and not
    // because of the file.
    stream.open(dir / "f.bin", "wb");
    expectThrowWithMessage<Gondal::StreamAlreadyOpenException>([&] { stream.open(dir / "f.bin", "wb"); },
                                                               "Can't open the stream because it is already open!");
    stream.close();
    EXPECT_FALSE(stream.isOpen());
    // After a close the stream gives the same refusal as one that was never opened.
    expectThrowWithMessage<NotReady>([&] { stream.close(); }, "Can't close the stream because it is not open!");

    // A platform failure passes through and leaves the stream closed.
    EXPECT_THROW(stream.open(dir / "missing", "rb"), Gondal::FileSystemException);
    EXPECT_FALSE(stream.isOpen());
}

TEST(Stream_T, WritesAndReadsPacketsAndTextAndClosesWhenDestroyed) {
    TempDir dir;
    // Counted before the stream exists, so a descriptor left open by the destructor shows up as a
    // difference of one.
    std::size_t before = openDescriptors();
    {
        FileStream64_T<> out;
        out.open(dir / "f.bin", "wb");
        EXPECT_EQ(openDescriptors(), before + 1);
        EXPECT_TRUE(out.write(Packet_T<char>(4, "KORB")));
        EXPECT_TRUE(out.write("-1", 2));
        out << std::string("|text") << Packet_T<char>(1, "!");
        out.flush();
    }  // destroyed while open
    EXPECT_EQ(openDescriptors(), before);
    // The pieces are 4, 2, 5 and 1 bytes long, 12 in all, and must appear in the order they were
    // written.
    EXPECT_EQ(TempDir::read(dir / "f.bin"), "KORB-1|text!");

    FileStream64_T<> in;
    in.open(dir / "f.bin", "rb");
    EXPECT_EQ(in.getSize(), 12u);
    Packet_T<char> head = in.read(4);
    EXPECT_EQ(std::string(head.getData(), 4), "KORB");
    EXPECT_EQ(in.tell(), 4u);
    // Offset 6 skips "KORB" and "-1", so the extraction below takes everything from there to the
    // end of the file.
    in.seek(6);
    std::string rest;
    in >> rest;
    EXPECT_EQ(rest, "|text!");
    Packet_T<char> end = in.read(100);  // at the end: an empty packet
    EXPECT_EQ(end.getSize(), 0);
    // From offset 10 only 2 of the 12 bytes are left, so asking for 100 gives a packet of size 2
    // and no error.
    in.seek(10);
    Packet_T<char> tail = in.read(100);
    EXPECT_EQ(std::string(tail.getData(), static_cast<std::size_t>(tail.getSize())), "t!");
    in.close();
}
