// The device registry over a drive table: card readers appear and vanish with their
// lines, are listed in name order with their slot and state, and are found by name or by
// the operation they run.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "Common/KordoPluginCardReaderDevice.h"
#include "Common/KordoPluginDeviceManager.h"
#include "Common/KordoPluginException.h"
#include "Common/KordoPluginHardDiskVisitor.h"
#include "Common/KordoPluginPluginState.h"
#include "Drovane/DeviceInfo.h"
#include "Kavel/Event.h"
#include "TestSupport.h"

using namespace KordoPlugin;

namespace {
// Runs the call and returns the description of the plug-in exception it throws. A call that
// returns normally yields a text that fails the prefix checks, and exceptions of other types pass
// through to the test framework.
std::string descriptionOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.getDescription();
    }
    return "(no exception)";
}
}  // namespace

TEST(KordoRegistry, ListsRemovableDrivesOnlyInNameOrderAndFollowsTheTable) {
    KordoTest::TempDir dir;
    KordoTest::DriveTable table(dir);
    const std::string a = dir / "cardA", b = dir / "cardB", hdd = dir / "hdd";
    // Only the two lines of type 2 may become devices; fixed (3), network (4) and CD (5) drives
    // are left out. None of the folders is created here, so the lines alone decide.
    table.write({"2\t" + b, "3\t" + hdd, "2\t" + a, "5\t" + (dir / "cd"), "4\t" + (dir / "net")});

    DeviceManager registry;
    EXPECT_TRUE(registry.getDeviceInfo().empty());  // nothing before the first refresh
    EXPECT_EQ(descriptionOf([&] { registry.getDevice(a); }).rfind("Can't find device named " + a + "\n", 0), 0u);

    registry.refresh();
    auto info = registry.getDeviceInfo();
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0].getName(), a);
    EXPECT_EQ(info[1].getName(), b);
    for (const auto& device : info) {
        EXPECT_EQ(device.getType(), Drovane::DeviceInfo::DEVICE_TYPE_COMMERCIAL_READER);
        EXPECT_EQ(device.getStatus(), "ready");
        ASSERT_EQ(device.getSlots().size(), 1u);
        EXPECT_EQ(device.getSlots()[0].getName(), device.getName());
        EXPECT_EQ(device.getSlots()[0].getType(), Drovane::SlotInfo::SLOT_TYPE_SD);
    }
    // Held across the second refresh so that the pointer comparison below can show that a drive
    // still in the table keeps its object and isn't replaced by an equal one.
    DevicePtr kept = registry.getDevice(a);

    // Card B taken out, card C put in: the list follows; A keeps its device object.
    const std::string c = dir / "cardC";
    table.write({"2\t" + a, "3\t" + hdd, "2\t" + c});
    registry.refresh();
    info = registry.getDeviceInfo();
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0].getName(), a);
    EXPECT_EQ(info[1].getName(), c);
    EXPECT_EQ(registry.getDevice(a), kept);
    EXPECT_THROW(registry.getDevice(b), Exceptions::DeviceNotFoundException);

    EXPECT_EQ(descriptionOf([&] { registry.findDevice("op-zzz"); })
                  .rfind("No device is executing operation op-zzz\n", 0),
              0u);

    EXPECT_EQ(HardDiskVisitor::listFixedDrives(), std::list<std::string>{hdd});
}

TEST(KordoRegistry, CardReaderHasOneSdSlotNamedLikeItself) {
    CardReaderDevice reader("/tmp/kt/c");
    EXPECT_EQ(reader.getName(), "/tmp/kt/c");
    EXPECT_EQ(reader.getType(), Drovane::DeviceInfo::DEVICE_TYPE_COMMERCIAL_READER);
    ASSERT_EQ(reader.getSlots().size(), 1u);
    EXPECT_EQ(reader.getSlots()[0].getName(), "/tmp/kt/c");
    EXPECT_EQ(reader.getSlots()[0].getType(), Drovane::SlotInfo::SLOT_TYPE_SD);
    // Code 4 is the gap in the range: it has no handler, and executing it must throw and leave the
    // reader ready.
    for (OperationCode code : {0, 1, 2, 3, 5, 6}) EXPECT_TRUE(reader.hasHandler(code)) << code;
    EXPECT_FALSE(reader.hasHandler(4));
    Kavel::Event request("Nothing");
    EXPECT_THROW(reader.executeOperation(4, "op", request, nullptr),
                 Exceptions::UnsupportedOperationException);
    EXPECT_EQ(reader.getState(), DEVICE_READY);
}

TEST(KordoRegistry, PluginStateIsBuiltOnceWhenFirstCallsRace) {
    KordoTest::TempDir dir;
    KordoTest::DriveTable table(dir);
    std::vector<std::thread> threads;
    std::vector<PluginState*> seen(8, nullptr);
    // Each thread writes its own element of a vector that already has its full size, so the writes
    // need no lock. The results are read only after all threads have been joined.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = PluginState::instance().get(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<PluginState*>(seen.begin(), seen.end()).size(), 1u);
    // A holder keeps its state across an unload; the next call builds a new one.
    std::shared_ptr<PluginState> held = PluginState::instance();
    // Drops the shared state, but the pointer held here keeps the old object alive, so the refresh
    // on the next line still works.
    PluginState::destroy();
    held->getDeviceManager().refresh();
    // As the old object still exists, a new one can't have the same address, so different pointers
    // do prove a rebuild.
    EXPECT_NE(PluginState::instance(), held);
    // Ends the state built by the call just above, so that it doesn't stay behind for later tests.
    PluginState::destroy();
}
