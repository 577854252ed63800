// Connects the card plug-in to the hub: loads it through pluma on the first card request,
// creates one plug-in object per provider, hands each card request to the listener of the
// plug-in that serves its tag, and relays what the plug-in posts on its managers into the
// hub's delivery queue. serve() runs on the hub's card worker, chartManagement() on its
// store worker, relay() also on the plug-in's threads. Owned by the hub.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "Drovane/Request.h"
#include "Drovane/Response.h"
#include "Kavel/EventListener.h"
#include "Kavel/EventManager.h"
#include "pluma/Host.h"

namespace Drovane {

class Drovane;
class ChartManagement;
class DrovanePlugin;

class PluginBridge {
public:
    using Post = std::function<void(Response*)>;

    PluginBridge(Drovane& owner, Post post);
    ~PluginBridge();  // closes the relay: what the plug-in posts later is dropped
    PluginBridge(const PluginBridge&) = delete;
    PluginBridge& operator=(const PluginBridge&) = delete;

    // Worker thread: gives request to the plug-in that serves its tag, or answers it with
    // an error when there is none.
    void serve(KordoRequest& request);

    // The chart management of the plug-in's listeners (loading the plug-in if need be); null
    // when no plug-in is loaded.
    ChartManagement* chartManagement();

    // Relays responses of tag posted on manager to the delivery queue.
    void relay(const std::string& tag, Kavel::PriorityEventManager& manager);

    // The library the bridge loads: DROVANE_PLUGIN_PATH, else KordoPlugin.so beside the
    // running program.
    static std::string pluginPath();

private:
    // Puts every response it is handed into the delivery queue until closed: the response
    // itself when it is the last listener (no copy of a large answer), else a copy. Bound
    // on the plug-in's managers, which live as long as the process, so it does too.
    class Relay : public Kavel::EventListener {
    public:
        explicit Relay(Post post) : Kavel::EventListener("DrovanePluginRelay"), post_(std::move(post)) {}
        void execute(Kavel::Event& event) override;
        void executeLast(std::unique_ptr<Kavel::Event>& event) override;
        // Later responses are dropped; waits for a relay in progress.
        void close();

    private:
        std::mutex mutex_;
        Post post_;
    };

    void load();
    // The plug-in serving requestTag (any plug-in for ""), loading them on first use.
    DrovanePlugin* pluginFor(const std::string& requestTag);
    // Answers request with its final response kind and the error "fail".
    void answerFailure(const KordoRequest& request, const std::string& description);

    Drovane& owner_;
    Post post_;
    Relay* relay_;  // never deleted (see Relay)
    pluma::Host host_;
    std::mutex loadMutex_;  // loadTried_, byRequestTag_
    bool loadTried_ = false;
    std::map<std::string, DrovanePlugin*> byRequestTag_;  // plug-in objects live forever

    std::mutex relayMutex_;  // relayed_
    std::set<std::pair<Kavel::PriorityEventManager*, std::string>> relayed_;
};

}  // namespace Drovane
