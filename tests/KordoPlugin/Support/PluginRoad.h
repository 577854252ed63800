// The road of the tests that load the built KordoPlugin.so the way the core library does:
// the core library stand-in set up on a test folder, and a collector of what it delivers.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Drovane/Drovane.h"
#include "Kavel/Event.h"
#include "Kavel/EventListener.h"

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

}  // namespace KordoTest
