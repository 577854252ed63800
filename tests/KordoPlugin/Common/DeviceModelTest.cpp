// The device model: exception descriptions, the local file stream, and the start, busy,
// cancel and teardown protocol of a device with handlers that block until released.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "Common/KordoPluginCommandHandler.h"
#include "Common/KordoPluginDevice.h"
#include "Common/KordoPluginException.h"
#include "Common/KordoPluginStandardFileStream.h"
#include "Gondal/Exception.h"
#include "Gondal/Win32Event.h"
#include "Kavel/Event.h"
#include "TestSupport.h"

using namespace KordoPlugin;

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
    // A text shorter than the prefix compares unequal and does not throw.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Runs until released or stopped; counts what the device asked of it.
class BlockingHandler : public CommandHandler {
public:
    explicit BlockingHandler(Device* device) : CommandHandler(device) {}

    void prepare(Kavel::Event& request, Drovane::EventListeners::RequestListener*) override {
        lastRequestType = request.getType();
        ++prepared;
    }
    // The base class records the stop before the signal wakes _run. The other way round, _run
    // could read isStopRequested() too early and store false in sawStop.
    void stop() override {
        ++stops;
        CommandHandler::stop();
        release.signal();
    }

    // Starts unsignalled and stays signalled once set: one signal is enough for all twenty runs of
    // the restart test.
    Gondal::Win32Event release{true, false};
    // Atomic because the handler's thread and the test's thread both use these counters and flags.
    std::atomic<int> prepared{0};
    std::atomic<int> stops{0};
    std::atomic<int> runs{0};
    std::atomic<bool> sawStop{false};
    std::string lastRequestType;

protected:
    void _run() override {
        release.wait(Gondal::INFINITE_WAIT);
        // Overwritten by each run, so it tells about the latest one only.
        sawStop = isStopRequested();
        ++runs;
    }
};

class TestDevice : public Device {
public:
    TestDevice() : Device("/media/card", "commercial_reader") {
        // The device owns the handlers after addHandler. The plain pointers are taken before the
        // moves and are valid only while the device keeps its handlers.
        auto write = std::make_unique<BlockingHandler>(this);
        auto info = std::make_unique<BlockingHandler>(this);
        writeHandler = write.get();
        infoHandler = info.get();
        addHandler(OPERATION_WRITE, std::move(write));
        addHandler(OPERATION_CARD_INFO, std::move(info));
    }
    ~TestDevice() override {
        // The order matters: a running operation executes inside a handler, so its thread must
        // have ended before the handlers are destroyed.
        stopAndJoin();
        clearHandlers();
    }
    void executeOperation(OperationCode code, const std::string& operationId, Kavel::Event& request,
                          Drovane::EventListeners::RequestListener* listener) override {
        startOperation(code, operationId, request, listener, KORDO_SOURCE("TestDevice"),
                       "TestDevice::executeOperation", false);
    }

    BlockingHandler* writeHandler;
    BlockingHandler* infoHandler;
};

// Polls for about ten seconds and returns false on timeout, so a stuck device fails the test
// instead of hanging it.
bool waitForState(Device& device, DeviceState state) {
    for (int i = 0; i < 1000; ++i) {
        if (device.getState() == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

TEST(KordoException, DescriptionJoinsItsFourPartsAndSurvivesCopies) {
    try {
        throw Exceptions::WrongArgument("m", "f", "fn", 7);
    } catch (const Exception& e) {
        // Copying through the base type keeps only the Exception part of the WrongArgument, so the
        // whole description has to live there.
        Exception copy = e;
        EXPECT_EQ(copy.getDescription(), "m\nf\nfn\n7");
    }
    Exceptions::DeviceNotFoundException notFound("Can't find device named x",
                                                 KORDO_SOURCE("KordoPluginDeviceManager"), "g", 62);
    // KORDO_SOURCE puts a relative source folder with backslashes before the bare name, and no
    // extension after it.
    EXPECT_EQ(notFound.getDescription(),
              "Can't find device named x\n..\\..\\src\\Common\\KordoPluginDeviceManager\ng\n62");
}

TEST(KordoStandardFileStream, ModesReadsSeeksAndClosedStream) {
    KordoTest::TempDir dir;
    const std::string path = dir / "ten.bin";
    KordoTest::writeFile(path, "0123456789");

    StandardFileStream closed;
    EXPECT_EQ(closed.name(), "");
    char buffer[32] = {};
    try {
        closed.read(buffer, 4);
        FAIL() << "read on a closed stream";
    } catch (const Gondal::StreamNotReadyException& e) {
        EXPECT_STREQ(e.what(), "Can't read from a closed stream!");
    }
    try {
        // The cast forces in a mode that open does not know. It must be refused with the number in
        // the message.
        closed.open(path, static_cast<FileStream::OpenMode>(3), 0);
        FAIL() << "mode 3 accepted";
    } catch (const Exceptions::WrongArgument& e) {
        EXPECT_TRUE(startsWith(e.getDescription(), "Unknown OpenMode 3\n")) << e.getDescription();
    }

    StandardFileStream stream(path);  // opened for reading at once
    EXPECT_EQ(stream.name(), path);
    EXPECT_EQ(stream.size(), 10u);
    EXPECT_TRUE(stream.seek(4));
    EXPECT_EQ(stream.tell(), 4u);
    // From offset 4 of ten bytes exactly six are left, so this read ends at the end of the file.
    EXPECT_EQ(stream.read(buffer, 6), 6u);
    EXPECT_EQ(std::string(buffer, 6), "456789");
    // Opening again is refused even for the same path and mode; the stream has to be closed first.
    EXPECT_THROW(stream.open(path, FileStream::READ, 0), Gondal::StreamAlreadyOpenException);
    stream.close();
    EXPECT_EQ(stream.name(), "");

    StandardFileStream writer;
    writer.open(dir / "new.bin", FileStream::WRITE, 0);
    writer.write("abc", 3);
    writer.close();
    // READ_WRITE must keep the existing content: one byte written at offset 1 turns "abc" into
    // "aZc". A mode that emptied the file would lose the "a" and the "c".
    writer.open(dir / "new.bin", FileStream::READ_WRITE, 0);
    writer.seek(1);
    writer.write("Z", 1);
    writer.close();
    EXPECT_EQ(KordoTest::readFile(dir / "new.bin"), "aZc");
}

TEST(KordoStandardFileStream, ShortReadIsReportedAndReadFullyRefusesIt) {
    KordoTest::TempDir dir;
    KordoTest::writeFile(dir / "ten.bin", "0123456789");
    StandardFileStream stream(dir / "ten.bin");
    char buffer[20];
    // Known filler, so bytes that a read did not deliver cannot pass for file content.
    std::memset(buffer, 'X', sizeof(buffer));
    EXPECT_EQ(stream.read(buffer, 20), 10u);
    // The short read left the position at the end of the file, and readFully has to start from the
    // beginning to find ten of the twenty bytes.
    stream.seek(0);
    // A block that the file cannot fill is an error, never stale bytes taken as data.
    EXPECT_THROW(stream.readFully(buffer, 20), Gondal::FileSystemException);
    // Eight bytes from offset 2 end exactly at the file's end, the largest block readFully can
    // still fill from there.
    stream.seek(2);
    stream.readFully(buffer, 8);
    EXPECT_EQ(std::string(buffer, 8), "23456789");
}

TEST(KordoDevice, StartMarksBusyRefusesSecondAndUnsupportedAndCancelsOnce) {
    TestDevice device;
    Kavel::Event request("WriteCard");
    device.cancelOperation();  // ready: nothing to stop
    EXPECT_EQ(device.writeHandler->stops, 0);

    device.executeOperation(OPERATION_WRITE, "opA", request, nullptr);
    // No race here: the handler blocks until it is released, so the device cannot have become
    // ready again.
    EXPECT_EQ(device.getState(), DEVICE_BUSY);
    EXPECT_EQ(device.getCurrentOperationId(), "opA");
    EXPECT_EQ(device.writeHandler->prepared, 1);
    EXPECT_EQ(device.writeHandler->lastRequestType, "WriteCard");

    try {
        device.executeOperation(OPERATION_CARD_INFO, "opB", request, nullptr);
        FAIL() << "busy device accepted an operation";
    } catch (const Exceptions::DeviceBusyException& e) {
        EXPECT_TRUE(startsWith(e.getDescription(), "Can't execute operation, device busy\n"));
    }
    // The refused start must leave no trace: the running operation keeps its id and the other
    // handler is not even prepared.
    EXPECT_EQ(device.getCurrentOperationId(), "opA");
    EXPECT_EQ(device.infoHandler->prepared, 0);

    // Reaches the handler's stop(), which also signals release. Without that the operation would
    // never end and the wait below would time out.
    device.cancelOperation();
    EXPECT_EQ(device.writeHandler->stops, 1);
    ASSERT_TRUE(waitForState(device, DEVICE_READY));
    EXPECT_TRUE(device.writeHandler->sawStop);

    try {
        // No handler was added under 4. The device is ready by now, so the refusal is about the
        // code and not about being busy.
        device.executeOperation(4, "opC", request, nullptr);
        FAIL() << "operation 4 accepted";
    } catch (const Exceptions::UnsupportedOperationException& e) {
        EXPECT_TRUE(startsWith(e.getDescription(), "Unsupported operation\n"));
    }
    EXPECT_EQ(device.getState(), DEVICE_READY);
    // The id of the last accepted operation remains after it ends, and the unsupported request
    // does not replace it.
    EXPECT_EQ(device.getCurrentOperationId(), "opA");
}

TEST(KordoDevice, SameHandlerRunsAgainRightAfterItsPreviousRun) {
    TestDevice device;
    Kavel::Event request("CardInfo");
    device.infoHandler->release.signal();  // each run ends by itself at once
    for (int i = 0; i < 20; ++i) {
        // Started again as soon as the device is ready, while the previous thread may
        // still be on its way out.
        ASSERT_TRUE(waitForState(device, DEVICE_READY));
        device.executeOperation(OPERATION_CARD_INFO, "op" + std::to_string(i), request, nullptr);
    }
    // The loop waits only before each start, so the twentieth run may still be going and has to
    // finish before runs is read.
    device.infoHandler->waitUntilFinished();
    EXPECT_EQ(device.infoHandler->runs, 20);
    EXPECT_EQ(device.getState(), DEVICE_READY);
    // A stop flag from an earlier cancel does not leak into the next run.
    EXPECT_FALSE(device.infoHandler->sawStop);
}

// Exactly one start wins whichever thread comes first. The winner's handler blocks until release
// is signalled, so the other start finds the device busy even if the two threads happen to run one
// after the other.
TEST(KordoDevice, TwoRacingStartsLetExactlyOneRun) {
    TestDevice device;
    Kavel::Event request("WriteCard");
    std::atomic<int> started{0}, busy{0};
    auto start = [&](const char* id) {
        try {
            device.executeOperation(OPERATION_WRITE, id, request, nullptr);
            ++started;
        } catch (const Exceptions::DeviceBusyException&) {
            ++busy;
        }
    };
    std::thread a(start, "a"), b(start, "b");
    a.join();
    b.join();
    EXPECT_EQ(started, 1);
    EXPECT_EQ(busy, 1);
    // Signalled only after both threads are joined. An earlier signal could let the first
    // operation finish and the second start succeed too.
    device.writeHandler->release.signal();
}

TEST(KordoDevice, DestroyingABusyDeviceStopsAndJoinsItsOperationFirst) {
    auto device = std::make_unique<TestDevice>();
    Kavel::Event request("WriteCard");
    device->executeOperation(OPERATION_WRITE, "opA", request, nullptr);
    // Confirms that the operation is under way, so the reset below really destroys a device in the
    // middle of its work.
    EXPECT_EQ(device->getState(), DEVICE_BUSY);
    device.reset();  // the handler only ends through its stop: the destructor must ask and wait
}
