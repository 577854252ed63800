// Discovery of programmers through the driver's links and their firmware update, pass by
// pass, with the images of the simulator's format.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "Common/KordoPluginDeviceManager.h"
#include "Common/TamrinDevice.h"
#include "Common/TamrinDeviceEnumerator.h"
#include "Common/TamrinDeviceLib.h"
#include "TamrinFixture.h"
#include "platform/ScopedLock.h"

using Cmd = tamrin::TamrinCommand;

using namespace TamrinTest;
using KordoPlugin::DevicePtr;
using KordoPlugin::TamrinDeviceEnumerator;
using KordoPlugin::TamrinFirmwareImage;

namespace {

// Byte order is the reverse of TamrinFirmwareInfo::date in the description test: year, century,
// month, day, so 15, 20, 3, 20 reads as 20/3/2015.
const uint8_t DATE[4] = {15, 20, 3, 20};
const std::string UPDATE_TAG = "KordoPlugin::TamrinDeviceFinder::updateFirmware: ";

// Runs the finder by hand: the enumerator is built without its own thread, so the list gains or
// changes programmers when a test calls pass(), and a test can look at the state between two
// passes.
class FinderTest : public ProgrammerTest {
protected:
    // The base set-up comes first because it creates the simulated machine that the enumerator's
    // links live on. The images are built before the enumerator, whose map takes their addresses.
    void SetUp() override {
        ProgrammerTest::SetUp();
        bytes8_ = usbsim::makeSimFirmwareImage(8, 164, DATE);
        bytes6_ = usbsim::makeSimFirmwareImage(6, 164, DATE);
        // The image borrows the vector's bytes. Changing a byte in place reaches the finder, but
        // assigning a new vector moves the buffer, and data must then be set again, as
        // UploadOutcomes does.
        image8_ = TamrinFirmwareImage{164, static_cast<uint32_t>(bytes8_.size()), bytes8_.data()};
        image6_ = TamrinFirmwareImage{164, static_cast<uint32_t>(bytes6_.size()), bytes6_.data()};
        enumerator_ = std::make_unique<TamrinDeviceEnumerator>(
            KordoPlugin::TamrinDeviceFinder::ImageMap{{8, &image8_}, {6, &image6_}}, 2000, false);
    }
    // The enumerator goes before the machine, since its devices still hold handles on the
    // simulated links.
    void TearDown() override {
        enumerator_.reset();
        ProgrammerTest::TearDown();
    }
    void pass() { enumerator_->getFinder().probePass(); }
    // name -> (state, description), as the registry's refresh reads them.
    std::map<std::string, std::pair<int, std::string>> listed() {
        // Held across both the refresh and the copying, because in the test with a running finder
        // the other thread can change the device map at the same time.
        ScopedLock lock(enumerator_->getMutex());
        // Not a plain read: this refresh also pings the ready devices and drops those that no
        // longer answer.
        enumerator_->enumerate();
        std::map<std::string, std::pair<int, std::string>> out;
        for (const auto& d : enumerator_->getDevices())
            out[d.first] = {d.second->getState(), KordoPlugin::tamrinDeviceDescription(*d.second)};
        return out;
    }
    // One version below the images' 164, so an update is due. With loader true the programmer
    // starts where an upload can begin, which saves the pass that restarts it.
    static usbsim::SimProgrammer::Options old(bool loader) {
        usbsim::SimProgrammer::Options o;
        o.firmwareVersion = 163;
        o.loaderMode = loader;
        return o;
    }

    // Declared before the enumerator so that the bytes and images outlive it: members are
    // destroyed in reverse order.
    std::vector<uint8_t> bytes8_, bytes6_;
    TamrinFirmwareImage image8_{}, image6_{};
    std::unique_ptr<TamrinDeviceEnumerator> enumerator_;
};

// The number in the name is the link's number, not a running count: a programmer on link 3 is
// "instance 3" even when it is the second one found.
const std::string NAME0 = "Kordo Tamrin USB 2.0 (instance 0)";
const std::string DESCRIPTION = "1.64 (20/3/2015);Kordo Tamrin USB 2.0";

}  // namespace

TEST(TamrinDescription, VersionTextAndVariantNames) {
    KordoPlugin::TamrinFirmwareInfo info;
    info.major = 1;
    info.minor = 64;
    // Day, month, century, year: the last two are joined, so 20 and 15 print as 2015.
    info.date = {20, 3, 20, 15};
    info.variant = 8;
    EXPECT_EQ(KordoPlugin::firmwareVersionText(info), "1.64 (20/3/2015)");
    EXPECT_EQ(KordoPlugin::variantName(6), "Kordo Tamrin USB");
    EXPECT_EQ(KordoPlugin::variantName(8), "Kordo Tamrin USB 2.0");
    EXPECT_EQ(KordoPlugin::variantName(7), "Unknown Kordo Tamrin variant");
}

TEST_F(FinderTest, ProgrammersOnTwoLinksBecomeTwoReadyDevices) {
    auto p0 = plug(0);
    auto p3 = plug(3);
    pass();
    const auto devices = listed();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices.at(NAME0), std::make_pair(0, DESCRIPTION));
    EXPECT_EQ(devices.at("Kordo Tamrin USB 2.0 (instance 3)"), std::make_pair(0, DESCRIPTION));
    for (auto* p : {p0.get(), p3.get()}) {
        ASSERT_EQ(p->count(Cmd::Attach), 1);
        // Direction in gives the leading 1, 0xA8 is the request code, and wValue 1 is split low
        // byte first into 1, 0.
        EXPECT_EQ(blockOf(p->requests(Cmd::Attach)[0].setup), (Bytes{1, 2, 0, 0, 0xA8, 0, 1, 0, 0, 0}));
    }
    // A held programmer is not probed again.
    p0->clearTransfers();
    pass();
    // Checked before listed() is called again, because its ping would itself be recorded as a
    // transfer.
    EXPECT_TRUE(p0->transfers().empty());
    EXPECT_EQ(listed().size(), 2u);
}

// The first pass restarts the programmer into its loader and lists a placeholder in state 2, the
// second uploads the image, and the third finds version 164 and lists it as ready.
TEST_F(FinderTest, OldFirmwareIsUploadedInBlocksAcrossThreePasses) {
    auto p = plug(0, old(false));
    pass();
    auto devices = listed();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices.at(NAME0), std::make_pair(2, std::string("1.63 (20/3/2015);Kordo Tamrin USB 2.0")));
    EXPECT_EQ(p->count(Cmd::RestartLoader), 1);
    EXPECT_EQ(p->count(Cmd::UploadSendBlock), 0);
    EXPECT_EQ(p->mode(), 1u);

    p->clearTransfers();
    pass();
    const auto blocks = p->requests(Cmd::UploadSendBlock);
    // 1025 blocks of 512 bytes cover 524,800 bytes.
    ASSERT_EQ(blocks.size(), 1025u);
    for (size_t i = 0; i < blocks.size(); ++i) {
        // The control request's data is just the block's offset, low byte first: block 3 sends
        // 1536 as 0, 6, 0, 0, and the last block, 1024, sends 0x80000 as 0, 0, 8, 0.
        ASSERT_EQ(blocks[i].dataOut, le32(static_cast<uint32_t>(i * 512))) << i;
        ASSERT_EQ(blocks[i].setup.wValue, 512) << i;
        ASSERT_EQ(blocks[i].setup.wIndex, 2) << i;
    }
    EXPECT_EQ(p->uploadBuffer(), bytes8_);
    EXPECT_EQ(p->count(Cmd::UploadStart), 1);
    EXPECT_EQ(p->count(Cmd::EraseSectorInternal), 0) << "same variant: no erase";
    // The last request must be the one that starts the application; without it the next pass would
    // not meet the new firmware running.
    EXPECT_EQ(codes(*p).back(), 0x19);
    EXPECT_EQ(log_.count(UPDATE_TAG + "Uploading data..."), 1);
    EXPECT_EQ(log_.count(UPDATE_TAG + "Starting firmware update..."), 1);
    EXPECT_EQ(log_.count(UPDATE_TAG + "Firmware update started"), 1);
    EXPECT_EQ(log_.count(UPDATE_TAG + "[0]zelUploadGetStatus status 0 operation 7 progress 100"), 1);
    EXPECT_EQ(listed().at(NAME0).first, 2) << "still updating until the next pass";

    pass();
    EXPECT_EQ(listed().at(NAME0), std::make_pair(0, DESCRIPTION));
    EXPECT_EQ(p->firmwareVersion(), 164);
}

// The image is chosen by the type that the part number gives, not by the variant the programmer
// reports, so a programmer reporting 6 receives the type 8 image.
TEST_F(FinderTest, AWrongVariantGetsTheImageOfItsTypeAfterAnErase) {
    usbsim::SimProgrammer::Options o;
    o.variant = 6;  // part number B59 says type 8
    o.loaderMode = true;
    auto p = plug(0, o);
    pass();
    const auto seen = codes(*p);
    const auto erase = std::find(seen.begin(), seen.end(), 0x0F);
    const auto upload = std::find(seen.begin(), seen.end(), 0x53);
    ASSERT_NE(erase, seen.end());
    // Both iterators point into the same list, so this compares the order of the requests. That an
    // upload really took place is shown by the buffer comparison further down.
    EXPECT_LT(erase, upload);
    // wValue 0x8000 appears low byte first as 0, 0x80.
    EXPECT_EQ(blockOf(p->requests(Cmd::EraseSectorInternal)[0].setup), (Bytes{1, 2, 0, 0, 0x0F, 0, 0, 0x80, 0, 0}));
    EXPECT_EQ(p->uploadBuffer(), bytes8_);
    pass();
    EXPECT_EQ(listed().at(NAME0), std::make_pair(0, DESCRIPTION));
}

TEST_F(FinderTest, UploadOutcomes) {
    struct Case {
        std::string what;
        std::function<void(usbsim::SimProgrammer&)> arrange;
        std::string logged;
        bool aborted;
    };
    // A packed status word: progress 100 in the low byte, operation 7 above it, then status 1. The
    // top byte, 108, is the sum of the other three, 100 + 7 + 1, so the word passes the check that
    // the last case breaks.
    const uint32_t notNeeded = 100 | (7 << 8) | (1 << 16) | (108u << 24);
    // An abort is expected just where the status reply itself cannot be used. A well-formed reply
    // that reports status 1 or 2 ends the update without one.
    const std::vector<Case> cases = {
        {"not needed", [&](usbsim::SimProgrammer& p) { p.addFault({FaultKind::ReplyWord, tamrin::codeOf(Cmd::UploadGetStatus), notNeeded}); },
         "SWR file version is older. Update is not needed.", false},
        {"image refused", [&](usbsim::SimProgrammer&) { bytes8_[1000] ^= 0xFF; },
         "Update did not complete successfully, status 2", false},
        {"bad check byte", [&](usbsim::SimProgrammer& p) { p.addFault({FaultKind::BadUploadCheck, tamrin::codeOf(Cmd::UploadGetStatus)}); },
         "[-4]zelUploadGetStatus", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting in the loader lets a single pass go through the whole upload.
        auto p = plug(0, old(true));
        c.arrange(*p);
        pass();
        // The log is not cleared between cases, so each text has to be one that the earlier cases
        // did not log.
        EXPECT_EQ(log_.count(UPDATE_TAG + c.logged), 1);
        EXPECT_EQ(p->count(Cmd::UploadAbort), c.aborted ? 1 : 0);
        EXPECT_EQ(codes(*p).back(), 0x19) << "sent to its application whatever the outcome";
        EXPECT_EQ(listed().at(NAME0).first, 2) << "the placeholder stays until a ready device replaces it";
        // Frees link 0 for the next case's programmer.
        machine_->unplug(0);
        bytes8_ = usbsim::makeSimFirmwareImage(8, 164, DATE);
        image8_.data = bytes8_.data();
    }
}

// A programmer in its loader with current firmware is not listed at once: the first pass sends it
// to its application, and the second can open it as ready.
TEST_F(FinderTest, LoaderModeWithCurrentFirmwareRunsItsApplicationFirst) {
    usbsim::SimProgrammer::Options o;
    o.loaderMode = true;
    auto p = plug(0, o);
    pass();
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(p->count(Cmd::RunApplication), 1);
    EXPECT_EQ(p->count(Cmd::UploadSendBlock), 0);
    pass();
    EXPECT_EQ(listed().at(NAME0).first, 0);
}

TEST_F(FinderTest, ALinkHeldByAnotherProgramIsSkipped) {
    auto p0 = plug(0);
    auto p1 = plug(1);
    // The handle is opened without sharing, so the finder's own open fails and no request reaches
    // programmer 0.
    holdLink(0);
    pass();
    const auto devices = listed();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices.begin()->first, "Kordo Tamrin USB 2.0 (instance 1)");
    EXPECT_TRUE(p0->transfers().empty());
}

TEST_F(FinderTest, DevicesThatNoLongerAnswerAreDroppedButUpdatesStay) {
    plug(0);
    plug(1, old(false));
    pass();
    DevicePtr ready;
    {
        ScopedLock lock(enumerator_->getMutex());
        // A second owner, which keeps the device object alive after the list has dropped it.
        ready = enumerator_->getDevices().at(NAME0);
    }
    machine_->unplug(0);
    machine_->unplug(1);
    const auto devices = listed();
    // No pass runs after the unplugging: the refresh alone drops the ready device, while the entry
    // in state 2 stays although its link is empty.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices.begin()->second.first, 2);
    // The dropped device lives while someone holds it; its handle goes with it.
    EXPECT_FALSE(ready->isAvailable());
    ready.reset();

    // A programmer that is still plugged but no longer answers its ping goes too.
    auto p = plug(2);
    pass();
    EXPECT_EQ(listed().count("Kordo Tamrin USB 2.0 (instance 2)"), 1u);
    // GetLastResult serves as the ping, so failing it makes a programmer that is still plugged
    // look dead.
    p->addFault({FaultKind::FailControl, tamrin::codeOf(Cmd::GetLastResult), 0, -1});
    EXPECT_EQ(listed().count("Kordo Tamrin USB 2.0 (instance 2)"), 0u);
}

TEST_F(FinderTest, DestroyingTheEnumeratorEndsTheFinderWithoutWaitingOutItsPause) {
    plug(0);
    // The new enumerator is built before the assignment destroys the one from SetUp. The last
    // argument starts the finder's thread, and 600000 is its pause in milliseconds.
    enumerator_ = std::make_unique<TamrinDeviceEnumerator>(
        KordoPlugin::TamrinDeviceFinder::ImageMap{{8, &image8_}}, 600000, true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The first pass runs on the finder's thread at an unknown moment, so the list is polled, for
    // at most 30 seconds.
    while (listed().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(listed().size(), 1u);
    const auto start = std::chrono::steady_clock::now();
    enumerator_.reset();
    // The pause is ten minutes: returning at all shows that the stop ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    const std::string tag = "KordoPlugin::TamrinDeviceEnumerator::~TamrinDeviceEnumerator: ";
    // The enumerator from SetUp was destroyed in this test too, but it had no thread to stop and
    // logs neither line, so the counts stay at 1.
    EXPECT_EQ(log_.count(tag + "Stop signaled to TamrinDeviceFinder"), 1);
    EXPECT_EQ(log_.count(tag + "TamrinDeviceFinder stopped"), 1);
    EXPECT_EQ(log_.count("KordoPlugin::TamrinDeviceEnumerator::TamrinDeviceEnumerator: Started"), 1);
}
