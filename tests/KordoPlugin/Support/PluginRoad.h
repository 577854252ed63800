// The road of the tests that load the built KordoPlugin.so the way the core library does:
// the core library stand-in set up on a test folder, and a collector of what it delivers.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Drovane/Drovane.h"
#include "Drovane/FileLists.h"
#include "Kavel/Event.h"
#include "Kavel/EventListener.h"
#include "TempDir.h"

namespace KordoTest {

// Keeps what the core library delivers, in order, as lines and copies. Called on its
// delivery thread; taken out on the test's thread.
class RoadCollector : public Kavel::EventListener {
public:
    explicit RoadCollector(const std::string& name) : Kavel::EventListener(name) {}
    void execute(Kavel::Event& event) override;
    // The lines up to and including the final response finalTag (waiting up to 60 s);
    // they are taken out. {"no <finalTag>"} when it never came.
    std::vector<std::string> takeUntil(const std::string& finalTag);
    // The final response of the last takeUntil.
    template <class T>
    T* last() { return dynamic_cast<T*>(last_.get()); }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::string> lines_;
    std::vector<std::unique_ptr<Kavel::Event>> events_;
    std::unique_ptr<Kavel::Event> last_;
};

// Points the core library at the plug-in and at the test's folders (temp as its data
// folder, downloads as its chart downloads), and hands every card response and
// EnumerateDevices to collector. Returns the hub requests are submitted to.
Drovane::Drovane* openPluginRoad(const std::string& pluginPath, const std::string& temp,
                                 const std::string& downloads, RoadCollector& collector);

// The fixture of the tests that drive the built plug-in (pluginPath): a test folder of its
// own (removed afterwards) with a downloads folder, and the core library stand-in, loaded
// once the test's SetUp calls openRoad.
class PluginRoadTest : public ::testing::Test {
protected:
    explicit PluginRoadTest(std::string pluginPath) : pluginPath_(std::move(pluginPath)) {}
    void TearDown() override;

    // Names the drive table (written with driveTable's text) and the volume log in the
    // folder, then loads the plug-in.
    void openRoad(const std::string& driveTable);
    // Lists the devices: the lines up to EnumerateDevices.
    std::vector<std::string> enumerate();
    // Reads files from their card: the lines up to ReadFilesFromCard (the answer is
    // collector_.last<Drovane::Responses::ReadFilesFromCard>()).
    std::vector<std::string> submitRead(const Drovane::Files2Read& files);
    // Card info of device (in slot, when one is named): the lines up to CardInfo, and on
    // success the card's files after them as "path=size".
    std::vector<std::string> listCard(const std::string& device, const std::string& slot = {});

    TempDir dir_;
    const std::string temp_ = dir_.path();
    const std::string downloads_ = dir_ / "downloads";
    Drovane::Drovane* hub_ = nullptr;
    RoadCollector collector_{"RoadCollector"};

private:
    std::string pluginPath_;
};

}  // namespace KordoTest
