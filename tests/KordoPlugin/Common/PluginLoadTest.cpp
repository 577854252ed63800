// The built KordoPlugin.so as the core library sees it: loaded with dlopen through pluma,
// its providers and plug-in objects, and card requests answered through the real core
// library stand-in over a drive table of temporary folders.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "Drovane/Drovane.h"
#include "Drovane/DrovaneContext.h"
#include "Drovane/DrovanePlugin.h"
#include "Drovane/DrovanePluginProvider.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Drovane/Root.h"
#include "Kavel/EventListener.h"
#include "Kavel/EventManager.h"
#include "ResponseCollector.h"
#include "TestSupport.h"
#include "pluma/Host.h"

#ifndef KORDO_PLUGIN_PATH
#error "KORDO_PLUGIN_PATH names the built plug-in"
#endif

namespace {

// Plug-in objects live as long as the process; this list, never freed, keeps them reachable.
std::vector<Drovane::DrovanePlugin*>& keptPlugins = *new std::vector<Drovane::DrovanePlugin*>();

using Collector = KordoTest::ResponseCollector;

// The order matters: provider i is expected to answer to entry i, and the relay check below picks
// ChecksumCard to WriteCard by their indexes 5 to 8. The card request fixture also registers its
// collector once for each of these tags.
const std::vector<std::string> OPERATIONS = {
    "CancelOperation", "EnumerateDevices", "CardInfo",  "ReadFilesFromCard", "CheckAvailableMaps",
    "ChecksumCard",    "VerifyCard",       "EraseCard", "WriteCard"};

}  // namespace

// Reads the dynamic symbol table of the built library through nm. The whole vector is compared, so
// an additional function fails the test just as a missing one does, and so does an nm that prints
// nothing.
TEST(KordoPluginLoad, ExportsOnlyConnectToPlumaHost) {
    // The path is pasted into the command at compile time by joining string literals. With pclose
    // as the deleter the pipe is closed even when an assertion leaves the test early.
    std::unique_ptr<FILE, int (*)(FILE*)> nm(
        ::popen("nm -D --defined-only " KORDO_PLUGIN_PATH, "r"), ::pclose);
    ASSERT_TRUE(nm);
    std::vector<std::string> functions;
    char line[1024];
    while (std::fgets(line, sizeof(line), nm.get())) {
        std::istringstream fields(line);
        std::string address, kind, name;
        fields >> address >> kind >> name;
        // T marks a global function, W a weak symbol and i an indirect function. Data symbols
        // carry other letters and are passed over.
        if (kind == "T" || kind == "W" || kind == "i") functions.push_back(name);
    }
    EXPECT_EQ(functions, std::vector<std::string>{"connectToPlumaHost"});
}

// For each provider one plug-in is made with given managers and one without, then the event relays
// of the last four operations are tried end to end.
TEST(KordoPluginLoad, NineProvidersInOrderWithTheirPluginsAndManagers) {
    pluma::Host host;
    host.acceptProviderType(Drovane::DrovanePluginProvider::PLUG_TYPE, 1, 1);
    ASSERT_TRUE(host.load(KORDO_PLUGIN_PATH)) << host.getLastError();
    const auto providers = host.getProviders("DrovanePlugin");
    // This has to stop the test, because the loop below uses the provider's index to read
    // OPERATIONS, which has nine entries.
    ASSERT_EQ(providers.size(), 9u);

    Drovane::Drovane* hub = Drovane::Root::getDrovane();
    Collector collector;
    // Managers a and b of provider i sit at 2i and 2i + 1. Since the vector holds pointers, its
    // growth doesn't move the managers, and the raw pointers passed to the plug-ins stay valid
    // during the loop.
    std::vector<std::unique_ptr<Kavel::PriorityEventManager>> given;
    for (size_t i = 0; i < providers.size(); ++i) {
        const std::string& op = OPERATIONS[i];
        SCOPED_TRACE(op);
        EXPECT_EQ(providers[i]->getVersion(), 1u);
        EXPECT_EQ(providers[i]->plugType(), "DrovanePlugin");
        auto* provider = dynamic_cast<Drovane::DrovanePluginProvider*>(providers[i]);
        ASSERT_NE(provider, nullptr);

        given.push_back(std::make_unique<Kavel::PriorityEventManager>(false));
        Kavel::PriorityEventManager* a = given.back().get();
        given.push_back(std::make_unique<Kavel::PriorityEventManager>(false));
        Kavel::PriorityEventManager* b = given.back().get();
        Drovane::DrovanePlugin* plugin = provider->create(hub, a, b);
        // The plug-in with given managers goes in first and the one with its own managers second,
        // so provider i has its pair at 2i and 2i + 1. The relay check below counts on this.
        keptPlugins.push_back(plugin);
        EXPECT_EQ(plugin->getRequestTag(), op);
        EXPECT_EQ(plugin->getResponseTag(), op);
        EXPECT_EQ(plugin->getRequestEventManager(), a);
        EXPECT_EQ(plugin->getResponseEventManager(), b);
        ASSERT_NE(plugin->getListener(), nullptr);
        EXPECT_EQ(plugin->getListener()->getName(), op + "Listener");

        // With no managers given each plug-in makes two of its own.
        Drovane::DrovanePlugin* own = provider->create(nullptr, nullptr, nullptr);
        keptPlugins.push_back(own);
        EXPECT_NE(own->getRequestEventManager(), nullptr);
        EXPECT_NE(own->getResponseEventManager(), nullptr);
        // Two separate managers are required: one object used for both roles would pass the two
        // null checks above.
        EXPECT_NE(own->getRequestEventManager(), own->getResponseEventManager());
    }

    // Checksum, verify, erase and write named manager a for their Init and Progress tags:
    // what is pushed there reaches the core library's listeners (eight relays in all).
    struct Relay {
        // Doubled, this gives the position in keptPlugins, as each provider left two plug-ins
        // there.
        size_t plugin;  // index among the created plug-ins with given managers
        std::string tag;
    };
    std::vector<Relay> relays;
    // Indexes 5 to 8 with two kinds each give the eight relays, from ChecksumCardInit and
    // ChecksumCardProgress up to WriteCardInit and WriteCardProgress.
    for (size_t i = 5; i < 9; ++i)
        for (const char* kind : {"Init", "Progress"}) relays.push_back({i, OPERATIONS[i] + kind});
    // The collector must be registered before the first push, otherwise a relayed response could
    // pass with nobody to record it.
    for (const auto& relay : relays) hub->addListener(relay.tag, &collector);
    for (const auto& relay : relays) {
        Drovane::Response* response = Drovane::Responses::create(relay.tag, Kavel::EventIdentifier());
        ASSERT_NE(response, nullptr) << relay.tag;
        // For WriteCard, index 8 leads to entry 16, the plug-in made with given managers. The
        // response is pushed into the plug-in's manager a and not into the hub, so it can reach
        // the collector only if the plug-in is connected to the hub.
        keptPlugins[relay.plugin * 2]->getRequestEventManager()->pushEvent(response);
    }
    // Each successful wait also takes its response out of the collector, which is why the count
    // can be back at zero at the end of the test.
    for (const auto& relay : relays)
        EXPECT_TRUE(collector.waitFor<Kavel::Event>(relay.tag)) << relay.tag << " not relayed";
    // Manager b is nobody's: an Init pushed there goes nowhere.
    keptPlugins[9 * 2 - 2]->getResponseEventManager()->pushEvent(
        Drovane::Responses::create("WriteCardInit", Kavel::EventIdentifier()));
    // The collector is a local object while the hub lives on, so it has to be deregistered before
    // it goes out of scope.
    hub->removeListener(&collector);
    // The eight relayed responses were taken out by the waits above, so anything left would be the
    // Init pushed into manager b.
    EXPECT_EQ(collector.count(), 0u);
}

// The core library stand-in with the real plug-in behind it, over a drive table with two
// card folders and one fixed folder.
class KordoCardRequests : public ::testing::Test {
protected:
    void SetUp() override {
        table_ = std::make_unique<KordoTest::DriveTable>(dir_);
        cardA_ = dir_ / "cardA";
        cardB_ = dir_ / "cardB";
        hdd_ = dir_ / "hdd";
        // The folders are real, but it is the lines of the table that decide which drives exist.
        // Tests below take a card out by dropping its line and leave its folder in place.
        for (const auto& d : {cardA_, cardB_, hdd_}) KordoTest::makeDirs(d);
        // Each line holds a drive type, a tab and the root, with 2 for a removable drive and 3 for
        // a fixed one. Card B stands before card A so that a list in name order can be told from
        // one in table order.
        table_->write({"2\t" + cardB_, "3\t" + hdd_, "2\t" + cardA_});
        ::setenv("DROVANE_PLUGIN_PATH", KORDO_PLUGIN_PATH, 1);
        hub_ = Drovane::Root::getDrovane();
        for (const auto& op : OPERATIONS) hub_->addListener(op, &collector_);
    }
    // The collector is a member of the fixture and the hub outlives it, so it must be removed
    // before the members are destroyed.
    void TearDown() override { hub_->removeListener(&collector_); }

    // Submits a request with the operation code "list" and waits for the answer, taking it out of
    // the collector. The result is null when no answer comes in time, so callers check it before
    // use. Tests that address a reader call this first.
    std::unique_ptr<Drovane::Responses::EnumerateDevices> enumerate() {
        Drovane::Requests::EnumerateDevices request;
        request.setOperationCode("list");
        hub_->submit(request);
        return collector_.waitFor<Drovane::Responses::EnumerateDevices>("EnumerateDevices");
    }

    // Members are destroyed in reverse order, so the folder declared first outlives the drive
    // table kept in it.
    KordoTest::TempDir dir_;
    std::unique_ptr<KordoTest::DriveTable> table_;
    std::string cardA_, cardB_, hdd_;
    Drovane::Drovane* hub_ = nullptr;
    Collector collector_;
};

TEST_F(KordoCardRequests, ListsCardReadersAndFollowsInsertAndRemove) {
    auto answer = enumerate();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getOperationId(), "list");
    EXPECT_EQ(answer->getError().getCode(), "success");
    const auto& devices = answer->getDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].getName(), cardA_);
    EXPECT_EQ(devices[1].getName(), cardB_);
    for (const auto& device : devices) {
        EXPECT_EQ(device.getType(), Drovane::DeviceInfo::DEVICE_TYPE_COMMERCIAL_READER);
        EXPECT_EQ(device.getStatus(), "ready");
        ASSERT_EQ(device.getSlots().size(), 1u);
        EXPECT_EQ(device.getSlots()[0].getName(), device.getName());
        EXPECT_EQ(device.getSlots()[0].getType(), Drovane::SlotInfo::SLOT_TYPE_SD);
    }

    // Card A taken out, card C put in between two requests.
    const std::string cardC = dir_ / "cardC";
    KordoTest::makeDirs(cardC);
    // The table is replaced as a whole, so the lines that stay have to be written again. Card A is
    // gone merely because its line is missing.
    table_->write({"2\t" + cardB_, "3\t" + hdd_, "2\t" + cardC});
    answer = enumerate();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->getDevices().size(), 2u);
    EXPECT_EQ(answer->getDevices()[0].getName(), cardB_);
    EXPECT_EQ(answer->getDevices()[1].getName(), cardC);

    // A device operation on the card that left answers at once.
    Drovane::Requests::CardInfo info;
    info.setOperationCode("op-info");
    info.setDevice(cardA_);
    hub_->submit(info);
    auto failed = collector_.waitFor<Drovane::Responses::CardInfo>("CardInfo");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->getOperationId(), "op-info");
    EXPECT_EQ(failed->getError().getCode(), "device_not_found");
    // A reverse search that starts at position 0 can match only there, so comparing with 0 is a
    // prefix test. Whatever follows the line break is left open.
    EXPECT_EQ(failed->getError().getDescr().rfind("Can't find device named " + cardA_ + "\n", 0), 0u);
    EXPECT_TRUE(failed->getFiles().empty());
}

TEST_F(KordoCardRequests, CancelOfAnUnknownOperationAnswersDeviceNotFound) {
    ASSERT_TRUE(enumerate());
    Drovane::Requests::CancelOperation cancel;
    cancel.setOperationCode("op-zzz");
    hub_->submit(cancel);
    auto answer = collector_.waitFor<Drovane::Responses::CancelOperation>("CancelOperation");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getOperationId(), "op-zzz");
    // The code is the same as for an unknown device name; only the description tells that an
    // operation was looked for.
    EXPECT_EQ(answer->getError().getCode(), "device_not_found");
    EXPECT_EQ(answer->getError().getDescr().rfind("No device is executing operation op-zzz\n", 0), 0u);
}

TEST_F(KordoCardRequests, AvailableMapsAreFoundInDownloadsThenOnFixedDrivesAndNeverOutside) {
    const std::string downloads = dir_ / "dl";
    KordoTest::writeFile(downloads + "/C1/a.krb", "a");
    KordoTest::writeFile(downloads + "/C1/b.krb", "b1");
    KordoTest::writeFile(downloads + "/C1V2/b.krb", "b2");
    KordoTest::writeFile(hdd_ + "/charts/c.krb", "c");
    // This file really exists, and both names with ".." below can lead to it. Their "not found"
    // therefore shows that such names are refused, not that the file is missing.
    KordoTest::writeFile(downloads + "/secret", "s");
    Drovane::DrovaneContext& context = Drovane::DrovaneContext::instance();
    // The context is shared by the process, so the changes to its settings and path are made
    // between acquire and release.
    context.acquire();
    Drovane::DrovaneSettings settings;
    settings.init("", "", "", "", "", "", "", "", "", downloads + "/", "", "", "", false, "", {});
    context.setSettings(settings);
    context.setDictionaryDownloadPath("");
    context.release();

    Drovane::Requests::CheckAvailableMaps request;
    request.setOperationCode("maps");
    Drovane::Maps2Check maps;
    // From the fixed drive, "../dl" leads back into the download folder. It is there to show that
    // a search folder can't leave its drive either: a.krb and b.krb must still be reported as
    // downloaded, and the secret file not at all.
    maps.addMapInfo({"C1", "V2", {"../dl", "charts"}, {"a.krb", "b.krb", "c.krb", "d.krb", "../secret", "C1/../../dl/secret"}});
    request.setMaps2Check(maps);
    KordoTest::LogCapture log;
    hub_->submit(request);
    auto answer = collector_.waitFor<Drovane::Responses::CheckAvailableMaps>("CheckAvailableMaps");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getError().getCode(), "success");
    ASSERT_EQ(answer->getMapsChecked().getMapCount(), 1u);
    const auto& map = answer->getMapsChecked().getMapAt(0);
    EXPECT_EQ(map.getCartridgeCode(), "C1");
    struct Want {
        std::string name, path, location;
        bool found;
    };
    const Want wants[] = {
        {"a.krb", downloads + "/C1", "downloaded", true},
        {"b.krb", downloads + "/C1V2", "downloaded", true},  // the last hit wins
        {"c.krb", hdd_ + "/charts", "external_hdd", true},
        {"d.krb", "", "", false},
        {"../secret", "", "", false},
        {"C1/../../dl/secret", "", "", false},
    };
    // Checked with an assertion that ends the test, since the loop reads the answer's files by the
    // index of the expected ones.
    ASSERT_EQ(map.getFileCount(), std::size(wants));
    for (size_t i = 0; i < std::size(wants); ++i) {
        SCOPED_TRACE(wants[i].name);
        const auto& file = map.getFileAt(i);
        EXPECT_EQ(file.getFileName(), wants[i].name);
        EXPECT_EQ(file.isExists(), wants[i].found);
        // The path is the folder without the file name, and it stays empty for a file that wasn't
        // found.
        EXPECT_EQ(file.getPath(), wants[i].path);
        EXPECT_EQ(file.getLocation(), wants[i].location);
    }
    // Two files missed the download folders; the fixed drives were listed once.
    EXPECT_EQ(log.count("Found 1 drives"), 1);
}

// A write held in its eject step (the card refuses every lock) keeps its card reader busy;
// the card is then pulled: the list no longer shows it, and the write still ends with its
// one final answer.
TEST_F(KordoCardRequests, BusyCardIsListedBusyAndAVanishedOneEndsItsWriteFirst) {
    ::setenv("VEXA_LOCK_RETRY_MS", "100", 1);  // 20 refused locks: about 2 s in the eject
    // Twenty refusals use up every lock attempt of the eject, so it fails in the end. With
    // "lockfail=3" the fourth attempt would succeed.
    table_->write({"2\t" + cardA_ + "\tlockfail=20", "3\t" + hdd_});
    const std::string downloads = dir_ / "dl";
    KordoTest::writeFile(downloads + "/C1/a.krb", "chart bytes");
    Drovane::DrovaneContext& context = Drovane::DrovaneContext::instance();
    context.acquire();
    Drovane::DrovaneSettings settings;
    settings.init("", "", "", "", "", "", "", "", "", downloads, "", "", "", false, "", {});
    context.setSettings(settings);
    context.release();
    ASSERT_TRUE(enumerate());

    Drovane::Requests::WriteCard write;
    write.setOperationCode("op-write");
    Drovane::Files2Write files;
    files.setDevice(cardA_);
    files.setCartridgeCode("C1");
    // Without the eject there would be no lock retries to keep the reader busy while the test
    // sends its other requests.
    files.setNeedsEject(true);
    files.addFile("a.krb", "charts/a.krb");
    write.setFiles2Write(files);
    hub_->submit(write);

    // While the write runs the reader is busy for every other request.
    auto listed = enumerate();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->getDevices().size(), 1u);
    EXPECT_EQ(listed->getDevices()[0].getStatus(), "busy");
    Drovane::Requests::CardInfo info;
    info.setOperationCode("op-info");
    info.setDevice(cardA_);
    hub_->submit(info);
    auto busy = collector_.waitFor<Drovane::Responses::CardInfo>("CardInfo");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->getError().getCode(), "busy");
    EXPECT_EQ(busy->getError().getDescr().rfind("Can't execute operation, device busy", 0), 0u);

    // The card is pulled while the write waits for its lock.
    bool locking = false;
    // Polls for at most 3000 rounds of 10 ms, about 30 s. Pulling the card before a lock step is
    // logged would hit the write at an unknown point, perhaps during the copy.
    for (int i = 0; i < 3000 && !locking; ++i) {
        for (const auto& step : table_->volumeLog()) locking = locking || step.rfind("lock", 0) == 0;
        if (!locking) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(locking) << "the write never reached its eject";
    table_->write({"3\t" + hdd_});
    listed = enumerate();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->getDevices().empty());

    // Taking this answer out of the collector lets the last check of the test see whether a second
    // one arrives.
    auto final = collector_.waitFor<Drovane::Responses::WriteCard>("WriteCard");
    ASSERT_TRUE(final);
    EXPECT_EQ(final->getOperationId(), "op-write");
    EXPECT_EQ(final->getError().getCode(), "eject_error");
    // The eject failed, but the copy had been finished before it. The file can still be read
    // because only the table line was removed, not the folder.
    EXPECT_EQ(KordoTest::readFile(cardA_ + "/charts/a.krb"), "chart bytes");
    // Exactly one final answer.
    EXPECT_FALSE(collector_.waitFor<Drovane::Responses::WriteCard>("WriteCard", 1));
}
