/*
 * Drives the built plug-in through the core library and turns its asynchronous answers into return
 * values. A test calls openRoad first, which sets the environment and settings and registers the
 * collector; then each helper submits a request and blocks in takeUntil until the matching final
 * response arrives. execute() fills the collector on the delivery thread, and mutex_ guards the
 * lines and events it shares with the test's thread.
 */
#include "PluginRoad.h"

#include <chrono>
#include <cstdlib>

#include "Drovane/DrovaneContext.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Drovane/Root.h"
#include "ResponseText.h"

namespace KordoTest {

void RoadCollector::execute(Kavel::Event& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Line and event are added together under the lock, so the same index in both lists means the
    // same response. takeUntil relies on this.
    lines_.push_back(describeResponse(event));
    events_.emplace_back(event.clone());
    cond_.notify_all();
}

std::vector<std::string> RoadCollector::takeUntil(const std::string& finalTag) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::size_t end = 0;
    const bool found = cond_.wait_for(lock, std::chrono::seconds(60), [&] {
        // Searches from the front on each wake-up and leaves end at the first match, so later
        // responses stay queued for the next call.
        for (end = 0; end < events_.size(); ++end)
            if (events_[end]->getType() == finalTag) return true;
        return false;
    });
    // On a timeout nothing is taken out, and last() still gives the earlier response.
    if (!found) return {"no " + finalTag};
    std::vector<std::string> taken(lines_.begin(), lines_.begin() + end + 1);
    // Moved out before the erase below, which would destroy the event.
    last_ = std::move(events_[end]);
    lines_.erase(lines_.begin(), lines_.begin() + end + 1);
    events_.erase(events_.begin(), events_.begin() + end + 1);
    return taken;
}

// The plug-in path and the settings are in place before getDrovane() is called, and the listeners
// are added before the caller can submit anything.
Drovane::Drovane* openPluginRoad(const std::string& pluginPath, const std::string& temp,
                                 const std::string& downloads, RoadCollector& collector) {
    ::setenv("DROVANE_PLUGIN_PATH", pluginPath.c_str(), 1);

    Drovane::DrovaneSettings settings;
    // The service's data folder apart from the download folder, as installed.
    settings.init("", "", "", "", "", "", "", "", temp + "/data", downloads, "", "", "", false, "",
                  {});
    auto& context = Drovane::DrovaneContext::instance();
    context.acquire();
    context.setSettings(settings);
    context.release();

    Drovane::Drovane* hub = Drovane::Root::getDrovane();
    for (const char* tag : CARD_RESPONSE_TAGS) hub->addListener(tag, &collector);
    hub->addListener("EnumerateDevices", &collector);
    return hub;
}

void PluginRoadTest::TearDown() {
    // hub_ is null if openRoad was never reached. The collector is a member of the fixture, so it
    // has to be unregistered before it is destroyed.
    if (hub_) hub_->removeListener(&collector_);
}

void PluginRoadTest::openRoad(const std::string& driveTable) {
    TempDir::write(temp_ + "/drives", driveTable);
    ::setenv("VEXA_DRIVE_TABLE", (temp_ + "/drives").c_str(), 1);
    ::setenv("VEXA_VOLUME_LOG", (temp_ + "/volume.log").c_str(), 1);
    hub_ = openPluginRoad(pluginPath_, temp_, downloads_, collector_);
}

std::vector<std::string> PluginRoadTest::enumerate() {
    Drovane::Requests::EnumerateDevices list;
    list.setOperationCode("list");
    hub_->submit(list);
    return collector_.takeUntil("EnumerateDevices");
}

std::vector<std::string> PluginRoadTest::submitRead(const Drovane::Files2Read& files) {
    Drovane::Requests::ReadFilesFromCard read;
    read.setOperationCode("op-read");
    read.setFiles2Read(files);
    hub_->submit(read);
    return collector_.takeUntil("ReadFilesFromCard");
}

std::vector<std::string> PluginRoadTest::listCard(const std::string& device, const std::string& slot) {
    Drovane::Requests::CardInfo info;
    info.setOperationCode("op-info");
    info.setDevice(device);
    if (!slot.empty()) info.setSlot(slot);
    hub_->submit(info);
    std::vector<std::string> lines = collector_.takeUntil("CardInfo");
    // A failure or a timeout is returned as it stands; the file list is read only after success.
    if (lines != std::vector<std::string>{"CardInfo success"}) return lines;
    for (const auto& file : collector_.last<Drovane::Responses::CardInfo>()->getFiles())
        lines.push_back(file.getPath() + "=" + file.getSize());
    return lines;
}

}  // namespace KordoTest
