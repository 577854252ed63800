/*
 * Hands card requests to plug-in objects and brings their answers back on a separate path. serve
 * looks up the plug-in by request tag and calls its listener on the calling thread; the answers
 * arrive through the relay, which is bound on the plug-in's event managers and passes them to the
 * post function. Loading is tried once, on the first lookup, and its outcome stays for the life of
 * the bridge. When no plug-in serves a request, or its listener throws, answerFailure posts the
 * answer directly and not through the relay.
 */
#include "PluginBridge.h"

#include "Drovane/ChartManagement.h"

#include <cstdlib>
#include <exception>
#include <vector>

#include "Drovane/DrovanePlugin.h"
#include "Drovane/DrovanePluginProvider.h"
#include "Drovane/Responses.h"
#include "Gondal/Exception.h"
#include "Gondal/ProgramFolder.h"
#include "Pexo/Logger.h"

namespace Drovane {

namespace {
const char* const TAG = "Drovane::PluginBridge";

void log(int level, const std::string& text) { Pexo::Logger::instance().log(level, TAG, text); }

// Plug-in objects and relays live as long as the process, also when a hub that made them
// is gone (plug-in threads may still post).
template <typename T>
T* keepAlive(T* object) {
    // Being inside a template, the mutex and the list exist once per T, so relays and plug-ins are
    // kept in separate lists.
    static std::mutex mutex;
    // Allocated with new so that the list is not destroyed at exit, when plug-in threads may still
    // be running.
    static auto* objects = new std::vector<T*>();
    std::lock_guard<std::mutex> lock(mutex);
    objects->push_back(object);
    return object;
}
}  // namespace

// The relay gets its own copy of post. Closing it therefore does not touch the bridge's post_,
// which answerFailure uses.
PluginBridge::PluginBridge(Drovane& owner, Post post)
    : owner_(owner), post_(post), relay_(keepAlive(new Relay(post))) {}

PluginBridge::~PluginBridge() {
    // Closing comes first: once it returns, no relay is in progress and none can reach the post
    // function any more, so events that arrive while the loop is still unbinding are dropped.
    // relayed_ has one entry per manager and tag, so a manager bound for two tags is visited
    // twice.
    relay_->close();
    std::lock_guard<std::mutex> lock(relayMutex_);
    for (const auto& binding : relayed_) binding.first->removeEventListener(relay_);
}

std::string PluginBridge::pluginPath() {
    const char* path = std::getenv("DROVANE_PLUGIN_PATH");
    // An empty variable counts as unset.
    if (path && *path) return path;
    return Gondal::programFolder() + "/KordoPlugin.so";
}

void PluginBridge::Relay::execute(Kavel::Event& event) {
    // The manager deletes its event after delivery: queue a copy.
    auto* response = dynamic_cast<Response*>(&event);
    // Held during the post itself, so that close cannot return while a response is being passed
    // on. The post function must not come back into this relay on the same thread, as the mutex is
    // not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    if (response && post_) post_(response->clone());
}

// Takes the event over without a copy. When it is not a response, or the relay is closed, the
// pointer is left as it was and the caller still owns the event.
void PluginBridge::Relay::executeLast(std::unique_ptr<Kavel::Event>& event) {
    auto* response = dynamic_cast<Response*>(event.get());
    std::lock_guard<std::mutex> lock(mutex_);
    if (!response || !post_) return;
    event.release();  // post_ owns the answer from its first instruction, even when it throws
    post_(response);
}

void PluginBridge::Relay::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty post_ is the closed state that both execute methods test under the same mutex.
    post_ = nullptr;
}

void PluginBridge::relay(const std::string& tag, Kavel::PriorityEventManager& manager) {
    std::lock_guard<std::mutex> lock(relayMutex_);
    // The set remembers what is bound already. Two plug-ins that share a manager would otherwise
    // both bind the relay there for the cancel tag.
    if (!relayed_.insert(std::make_pair(&manager, tag)).second) return;
    manager.addEventListener(tag, relay_);
}

void PluginBridge::load() {
    // Set before the attempt, so a library that fails to load is not tried again with every card
    // request.
    loadTried_ = true;
    const std::string path = pluginPath();
    // Has to come before load, because the host keeps only providers of a type it has been told to
    // accept.
    host_.acceptProviderType(DrovanePluginProvider::PLUG_TYPE,
                             DrovanePluginProvider::INTERFACE_VERSION,
                             DrovanePluginProvider::INTERFACE_VERSION);
    if (!host_.load(path)) {
        log(6, host_.getLastError());
        return;
    }
    log(3, "Card plug-in loaded from " + path);
    for (pluma::Provider* p : host_.getProviders(DrovanePluginProvider::PLUG_TYPE)) {
        // The host kept only providers of the type "DrovanePlugin", which derive from it.
        auto* provider = static_cast<DrovanePluginProvider*>(p);
        DrovanePlugin* plugin = nullptr;
        try {
            // A provider that throws leaves plugin null and is skipped below; the remaining
            // providers still get their turn.
            plugin = provider->create(&owner_, nullptr, nullptr);
        } catch (const Gondal::Exception& e) {
            log(6, "A card plug-in provider failed: " + e.getDescription());
        } catch (const std::exception& e) {
            log(6, std::string("A card plug-in provider failed: ") + e.what());
        } catch (...) {
            log(6, "A card plug-in provider failed");
        }
        if (!plugin) continue;
        // Kept before the next check, so a plug-in without a listener or manager also stays alive,
        // though it is never registered for a tag.
        keepAlive<DrovanePlugin>(plugin);
        if (!plugin->getListener() || !plugin->getRequestEventManager()) continue;
        // Registered only with a listener present, which is why serve can call getListener()
        // without a test. When two plug-ins name the same request tag, the later one replaces the
        // earlier.
        byRequestTag_[plugin->getRequestTag()] = plugin;
        Kavel::PriorityEventManager& a = *plugin->getRequestEventManager();
        relay(plugin->getResponseTag(), a);
        // A stopped operation posts the cancel answer on its own manager.
        relay(Responses::CancelOperation::getTag(), a);
        log(1, "Card operation " + plugin->getRequestTag() + " served by the plug-in");
    }
}

DrovanePlugin* PluginBridge::pluginFor(const std::string& requestTag) {
    // Held through the whole load, so a second thread waits and then sees the complete map. A
    // provider's create runs under this lock and must not lead back here on the same thread.
    std::lock_guard<std::mutex> lock(loadMutex_);
    if (!loadTried_) load();
    // The map is sorted, so an empty tag gives the plug-in with the smallest request tag.
    if (requestTag.empty()) return byRequestTag_.empty() ? nullptr : byRequestTag_.begin()->second;
    auto it = byRequestTag_.find(requestTag);
    return it == byRequestTag_.end() ? nullptr : it->second;
}

ChartManagement* PluginBridge::chartManagement() {
    DrovanePlugin* plugin = pluginFor(std::string());
    // The listener is asked for a second interface; null also means that it does not implement
    // ChartManagement.
    return plugin ? dynamic_cast<ChartManagement*>(plugin->getListener()) : nullptr;
}

void PluginBridge::serve(KordoRequest& request) {
    DrovanePlugin* plugin = pluginFor(request.getType());
    if (!plugin) {
        answerFailure(request, "No card plug-in serves " + request.getType());
        return;
    }
    // A listener that throws still owes the browser an answer.
    try {
        // Returns no answer itself: what the listener posts on its manager comes in through the
        // relay.
        plugin->getListener()->execute(request);
    } catch (const Gondal::Exception& e) {
        log(6, "Card plug-in failed on " + request.getType() + ": " + e.getDescription());
        answerFailure(request, "Unexpected exception");
    } catch (const std::exception& e) {
        log(6, "Card plug-in failed on " + request.getType() + ": " + e.what());
        answerFailure(request, "Unexpected exception");
    } catch (...) {
        log(6, "Card plug-in failed on " + request.getType());
        answerFailure(request, "Unexpected exception");
    }
}

void PluginBridge::answerFailure(const KordoRequest& request, const std::string& description) {
    // The unique_ptr frees the object when the request type has no card response; in that case
    // nothing is posted.
    std::unique_ptr<Response> answer(Responses::create(request.getType(), request.getID()));
    if (auto* card = dynamic_cast<KordoResponse*>(answer.get())) {
        card->setOperationCode(request.getOperationCode());
        card->setError(Error("fail", description));
        // From here on the post function owns the answer.
        post_(answer.release());
    }
}

}  // namespace Drovane
