/*
 * Builds the nine Kordo plugins that a Drovane host can ask for, one for each pair of request and
 * response types. An alias near the end names the request, the response and the listener of one
 * operation, and createPlugin turns that alias into a KordoOperationPlugin with a listener and two
 * event managers. The plugin does no work itself: it hands its tags, listener and managers back
 * through getters. The macro at the bottom exposes each createPlugin instance as the create method
 * of a provider class.
 */
#include "Common/KordoPluginProviders.h"

#include <memory>

#include "Common/KordoPluginListeners.h"
#include "Drovane/Drovane.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Kavel/EventManager.h"

namespace Drovane {

namespace {

// What differs between the nine operations.
template <class Request, class Response, class Listener>
struct Operation {
    using ListenerType = Listener;
    static const std::string& requestTag() { return Request::getTag(); }
    static const std::string& responseTag() { return Response::getTag(); }
    static void registerManagers(Drovane*, Kavel::PriorityEventManager&) {}
};

// Operations with Init and Progress responses besides the final one.
template <class Request, class Response, class Listener, class Init, class Progress>
struct ProgressOperation : Operation<Request, Response, Listener> {
    // Hides the empty version inherited from Operation. createPlugin calls it through Traits, so
    // the choice between the two is made at compile time, not by a virtual call. With a null host
    // there is nothing to register with and the call returns at once.
    static void registerManagers(Drovane* host, Kavel::PriorityEventManager& a) {
        if (!host) return;
        host->addEventManager(Init::getTag(), a);
        host->addEventManager(Progress::getTag(), a);
    }
};

// Holds the listener and the managers as plain pointers, so deleting a plugin would free none of
// them. The tags are copied into members, which keeps the references returned by the getters valid
// for as long as the plugin exists.
template <class Traits>
class KordoOperationPlugin final : public DrovanePlugin {
public:
    KordoOperationPlugin(Kavel::PriorityEventManager* a, Kavel::PriorityEventManager* b,
                         EventListeners::RequestListener* listener)
        : requestTag_(Traits::requestTag()),
          responseTag_(Traits::responseTag()),
          a_(a),
          b_(b),
          listener_(listener) {}

    const std::string& getRequestTag() const override { return requestTag_; }
    const std::string& getResponseTag() const override { return responseTag_; }
    Kavel::EventListener* getListener() override { return listener_; }
    Kavel::PriorityEventManager* getResponseEventManager() override { return b_; }
    Kavel::PriorityEventManager* getRequestEventManager() override { return a_; }

private:
    std::string requestTag_;
    std::string responseTag_;
    Kavel::PriorityEventManager* a_;
    Kavel::PriorityEventManager* b_;
    EventListeners::RequestListener* listener_;
};

template <class Traits>
DrovanePlugin* createPlugin(Drovane* host, Kavel::PriorityEventManager* a,
                            Kavel::PriorityEventManager* b) {
    // These own only the managers made here for a null argument; a manager passed in by the caller
    // is never owned. If building the listener or the plugin throws, they free what was made so
    // far.
    std::unique_ptr<Kavel::PriorityEventManager> ownA, ownB;
    if (!a) a = (ownA = std::make_unique<Kavel::PriorityEventManager>(false)).get();
    if (!b) b = (ownB = std::make_unique<Kavel::PriorityEventManager>(false)).get();
    // The listener gets a, the same manager on which a ProgressOperation registers its Init and
    // Progress tags below. b goes only to the plugin, which returns it from
    // getResponseEventManager().
    auto listener = std::make_unique<typename Traits::ListenerType>(a);
    listener->setHost(host);
    auto plugin = std::make_unique<KordoOperationPlugin<Traits>>(a, b, listener.get());
    // Dereferencing is valid because a null a was replaced above.
    Traits::registerManagers(host, *plugin->getRequestEventManager());
    // From here on everything lives as long as the process.
    ownA.release();
    ownB.release();
    listener.release();
    return plugin.release();
}

namespace L = EventListeners;
using CancelOp = Operation<Requests::CancelOperation, Responses::CancelOperation,
                           L::CancelOperationEventListener>;
using EnumerateOp = Operation<Requests::EnumerateDevices, Responses::EnumerateDevices,
                              L::EnumerateDevicesEventListener>;
using CardInfoOp = Operation<Requests::CardInfo, Responses::CardInfo, L::CardInfoEventListener>;
using ReadFilesOp = Operation<Requests::ReadFilesFromCard, Responses::ReadFilesFromCard,
                              L::ReadFilesFromCardEventListener>;
using CheckMapsOp = Operation<Requests::CheckAvailableMaps, Responses::CheckAvailableMaps,
                              L::CheckAvailableMapsEventListener>;
using ChecksumOp = ProgressOperation<Requests::ChecksumCard, Responses::ChecksumCard,
                                     L::ChecksumCardEventListener, Responses::ChecksumCardInit,
                                     Responses::ChecksumCardProgress>;
using VerifyOp = ProgressOperation<Requests::VerifyCard, Responses::VerifyCard,
                                   L::VerifyCardEventListener, Responses::VerifyCardInit,
                                   Responses::VerifyCardProgress>;
using EraseOp = ProgressOperation<Requests::EraseCard, Responses::EraseCard,
                                  L::EraseCardEventListener, Responses::EraseCardInit,
                                  Responses::EraseCardProgress>;
using WriteOp = ProgressOperation<Requests::WriteCard, Responses::WriteCard,
                                  L::WriteCardEventListener, Responses::WriteCardInit,
                                  Responses::WriteCardProgress>;

}  // namespace

// Op is pasted into the class name and Traits selects the template instance:
// KORDO_PROVIDER(CardInfo, CardInfoOp) defines KordoCardInfoPluginProvider::create, which calls
// createPlugin<CardInfoOp>.
#define KORDO_PROVIDER(Op, Traits)                                                            \
    DrovanePlugin* Kordo##Op##PluginProvider::create(Drovane* host, Kavel::PriorityEventManager* a, \
                                                     Kavel::PriorityEventManager* b) {        \
        return createPlugin<Traits>(host, a, b);                                              \
    }
KORDO_PROVIDER(CancelOperation, CancelOp)
KORDO_PROVIDER(EnumerateDevices, EnumerateOp)
KORDO_PROVIDER(CardInfo, CardInfoOp)
KORDO_PROVIDER(ReadFilesFromCard, ReadFilesOp)
KORDO_PROVIDER(CheckAvailableMaps, CheckMapsOp)
KORDO_PROVIDER(ChecksumCard, ChecksumOp)
KORDO_PROVIDER(VerifyCard, VerifyOp)
KORDO_PROVIDER(EraseCard, EraseOp)
KORDO_PROVIDER(WriteCard, WriteOp)
#undef KORDO_PROVIDER

}  // namespace Drovane
