// The built KordoPlugin.so as the core library loads it, with simulated programmers that
// KORDO_USB_SIM plugs in inside this process: the device list shows them with their slots,
// description and status, also through a firmware update.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Drovane/Drovane.h"
#include "Drovane/DeviceInfo.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Drovane/Root.h"
#include "Drovane/SlotInfo.h"
#include "Kavel/EventListener.h"
#include "ResponseCollector.h"
#include "TestSupport.h"

#ifndef KORDO_PLUGIN_PATH
#error "KORDO_PLUGIN_PATH names the built plug-in"
#endif

namespace {

class TamrinPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        table_ = std::make_unique<KordoTest::DriveTable>(dir_);
        table_->write({});  // no card reader: only programmers are listed
        KordoTest::makeDirs(dir_ / "sd");
        KordoTest::writeFile(dir_ / "sd/a.kap", "chart");
        const std::string sim = "0:sd=" + (dir_ / "sd") + ",tqc=nor;3:fw=163,tqc=nand:8388608:131072:2048:3+10";
        ::setenv("KORDO_USB_SIM", sim.c_str(), 1);
        ::setenv("DROVANE_PLUGIN_PATH", KORDO_PLUGIN_PATH, 1);
        hub_ = Drovane::Root::getDrovane();
        hub_->addListener("EnumerateDevices", &collector_);
    }
    void TearDown() override { hub_->removeListener(&collector_); }

    std::vector<Drovane::DeviceInfo> enumerate() {
        Drovane::Requests::EnumerateDevices request;
        request.setOperationCode("list");
        hub_->submit(request);
        auto answer = collector_.waitFor<Drovane::Responses::EnumerateDevices>("EnumerateDevices");
        EXPECT_TRUE(answer);
        return answer ? answer->getDevices() : std::vector<Drovane::DeviceInfo>();
    }
    // Asks again until a device of that name has that status (the finder polls every 2 s).
    bool waitForStatus(const std::string& name, const std::string& status, Drovane::DeviceInfo* out) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& d : enumerate()) {
                if (d.getName() == name && d.getStatus() == status) {
                    if (out) *out = d;
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    KordoTest::TempDir dir_;
    std::unique_ptr<KordoTest::DriveTable> table_;
    Drovane::Drovane* hub_ = nullptr;
    KordoTest::ResponseCollector collector_{"TamrinCollector"};
};

}  // namespace

TEST_F(TamrinPlugin, EnumerateDevicesListsProgrammersWithSlotsAndFollowsAnUpdate) {
    Drovane::DeviceInfo ready;
    ASSERT_TRUE(waitForStatus("Kordo Tamrin USB 2.0 (instance 0)", "ready", &ready));
    EXPECT_EQ(ready.getType(), Drovane::DeviceInfo::DEVICE_TYPE_TAMRIN_PROGRAMMER);
    EXPECT_EQ(ready.getDescription(), "1.64 (20/3/2015);Kordo Tamrin USB 2.0");
    const auto& slots = ready.getSlots();
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0].getName(), Drovane::SlotInfo::SLOT_NAME_TQC);
    EXPECT_EQ(slots[0].getType(), Drovane::SlotInfo::SLOT_TYPE_TQC);
    EXPECT_EQ(slots[1].getName(), Drovane::SlotInfo::SLOT_NAME_FP);
    EXPECT_EQ(slots[1].getType(), Drovane::SlotInfo::SLOT_TYPE_FP);
    EXPECT_EQ(slots[2].getName(), Drovane::SlotInfo::SLOT_NAME_SD);
    EXPECT_EQ(slots[2].getType(), Drovane::SlotInfo::SLOT_TYPE_SD);

    // The programmer on link 3 has old firmware: it is updated with the plug-in's image
    // and then listed ready with the new version.
    Drovane::DeviceInfo updated;
    ASSERT_TRUE(waitForStatus("Kordo Tamrin USB 2.0 (instance 3)", "ready", &updated));
    EXPECT_EQ(updated.getDescription(), "1.64 (20/3/2015);Kordo Tamrin USB 2.0");
    EXPECT_EQ(enumerate().size(), 2u);
}
