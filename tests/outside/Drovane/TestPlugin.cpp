// A card plug-in for the hub tests, built like the real one: its export registers
// providers with the pluma host; each creates a plug-in object whose listener posts the
// operation's responses on manager a.
//   WriteCard: on a thread of its own, Init (total 30, "copying"), Progress 10 and 30, then
//     the final answer ("file_write_error" when a file's source is "fail").
//   EnumerateDevices: answers at once with one card reader.
//   CardInfo: its provider throws in create (the hub must carry on without it).
//   ReadFilesFromCard: its listener throws.
#include <thread>

#include "Drovane/Drovane.h"
#include "Drovane/DrovanePlugin.h"
#include "Drovane/DrovanePluginProvider.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "pluma/Host.h"

namespace {

using Drovane::Requests::EnumerateDevices;
using Drovane::Requests::WriteCard;
namespace Responses = Drovane::Responses;

// Answers a WriteCard request with four responses in a fixed order, from one extra thread that
// execute starts and waits for. The manager pointer is borrowed: this class never deletes it, so
// it has to outlive the listener.
class WriteListener : public Kavel::EventListener {
public:
    explicit WriteListener(Kavel::PriorityEventManager* a) : Kavel::EventListener("TestWriteListener"), a_(a) {}
    void execute(Kavel::Event& event) override {
        // Events of another type give a null pointer here and are ignored.
        auto* request = dynamic_cast<WriteCard*>(&event);
        if (!request) return;
        const Kavel::EventIdentifier id = request->getID();
        const std::string op = request->getOperationCode();
        bool fail = false;
        // One file with the source "fail" is enough: sources "x", "fail", "y" give true, and an
        // empty list gives false. The flag changes only the last response, so a failing write
        // still reports its Init and both Progress steps first.
        for (const auto& file : request->getFiles2Write().getFiles()) fail |= file.getSourcePath() == "fail";
        // The handler runs on a thread of its own, as a real device operation does.
        std::thread handler([this, id, op, fail] {
            // The total of 30 matches the last Progress value below, so change them together. The
            // names a.crt and b.crt are fixed and don't come from the request.
            a_->pushEvent(new Responses::WriteCardInit(id, op, 30, "copying"));
            a_->pushEvent(new Responses::WriteCardProgress(id, op, 10, "a.crt", "copying"));
            a_->pushEvent(new Responses::WriteCardProgress(id, op, 30, "b.crt", "copying"));
            a_->pushEvent(new Responses::WriteCard(
                id, op, fail ? Drovane::Error("file_write_error", "File write failure") : Drovane::Error()));
        });
        // The join keeps this and a_ valid while the thread uses them, and destroying a thread
        // that is still joinable would end the process. When execute returns, all four pushEvent
        // calls have been made.
        handler.join();
    }

private:
    Kavel::PriorityEventManager* a_;
};

// Starts no thread: the single response is pushed from whichever thread calls execute.
class EnumerateListener : public Kavel::EventListener {
public:
    explicit EnumerateListener(Kavel::PriorityEventManager* a)
        : Kavel::EventListener("TestEnumerateListener"), a_(a) {}
    void execute(Kavel::Event& event) override {
        auto* request = dynamic_cast<EnumerateDevices*>(&event);
        if (!request) return;
        // The device and its only slot share the path /media/card.
        Drovane::DeviceInfo reader("/media/card", Drovane::DeviceInfo::DEVICE_TYPE_COMMERCIAL_READER);
        reader.setSlots({Drovane::SlotInfo("/media/card", Drovane::SlotInfo::SLOT_TYPE_SD)});
        reader.setStatus("ready");
        a_->pushEvent(new Responses::EnumerateDevices(request->getID(), request->getOperationCode(),
                                                      Drovane::DeviceInfoList{reader}));
    }

private:
    Kavel::PriorityEventManager* a_;
};

// Carries the tags, managers and listener from a provider to the hub. It has no destructor of its
// own and frees none of the pointers it holds.
class Plugin : public Drovane::DrovanePlugin {
public:
    Plugin(std::string requestTag, std::string responseTag, Kavel::PriorityEventManager* a,
           Kavel::PriorityEventManager* b)
        : requestTag_(std::move(requestTag)), responseTag_(std::move(responseTag)), a_(a), b_(b) {}
    const std::string& getRequestTag() const override { return requestTag_; }
    const std::string& getResponseTag() const override { return responseTag_; }
    Kavel::EventListener* getListener() override { return listener_; }
    Kavel::PriorityEventManager* getResponseEventManager() override { return b_; }
    // Manager a is also where the listeners of this plug-in post their responses, although b is
    // the one handed out as the response manager.
    Kavel::PriorityEventManager* getRequestEventManager() override { return a_; }
    void setListener(Kavel::EventListener* listener) { listener_ = listener; }

private:
    std::string requestTag_;
    std::string responseTag_;
    Kavel::PriorityEventManager* a_;
    Kavel::PriorityEventManager* b_;
    // Stays null until setListener is called, so a provider that wants its requests handled sets
    // it before returning the plug-in.
    Kavel::EventListener* listener_ = nullptr;
};

// Lets a provider be called with null managers. Each null gets a manager of its own, so
// create(host, nullptr, nullptr) ends up with two separate ones.
Kavel::PriorityEventManager* orNew(Kavel::PriorityEventManager* m) {
    return m ? m : new Kavel::PriorityEventManager(false);
}

class WriteProvider : public Drovane::DrovanePluginProvider {
public:
    Drovane::DrovanePlugin* create(Drovane::Drovane* host, Kavel::PriorityEventManager* a,
                                   Kavel::PriorityEventManager* b) override {
        auto* plugin = new Plugin(WriteCard::getTag(), Responses::WriteCard::getTag(), orNew(a), orNew(b));
        // The listener takes its manager from the plug-in, not from the parameter a, which may be
        // null when orNew has made a replacement.
        plugin->setListener(new WriteListener(plugin->getRequestEventManager()));
        // A plug-in names only one response tag, here that of the final WriteCard. The Init and
        // Progress tags are therefore registered with the host separately, on the manager the
        // listener posts to. This needs a host that isn't null.
        host->addEventManager(Responses::WriteCardInit::getTag(), *plugin->getRequestEventManager());
        host->addEventManager(Responses::WriteCardProgress::getTag(), *plugin->getRequestEventManager());
        return plugin;
    }
};

// Leaves the host unused, since the one response it posts is already named by the plug-in's
// response tag.
class EnumerateProvider : public Drovane::DrovanePluginProvider {
public:
    Drovane::DrovanePlugin* create(Drovane::Drovane*, Kavel::PriorityEventManager* a,
                                   Kavel::PriorityEventManager* b) override {
        auto* plugin = new Plugin(EnumerateDevices::getTag(), Responses::EnumerateDevices::getTag(),
                                  orNew(a), orNew(b));
        plugin->setListener(new EnumerateListener(plugin->getRequestEventManager()));
        return plugin;
    }
};

class ThrowingListener : public Kavel::EventListener {
public:
    ThrowingListener() : Kavel::EventListener("TestThrowingListener") {}
    // Throws for any event without looking at its type, in the thread that called execute.
    void execute(Kavel::Event&) override { throw std::runtime_error("card reader fell off"); }
};

// Creation succeeds here and the failure comes only when a request is executed, unlike
// BrokenProvider, which never yields a plug-in.
class ReadFilesProvider : public Drovane::DrovanePluginProvider {
public:
    Drovane::DrovanePlugin* create(Drovane::Drovane*, Kavel::PriorityEventManager* a,
                                   Kavel::PriorityEventManager* b) override {
        auto* plugin = new Plugin(Drovane::Requests::ReadFilesFromCard::getTag(),
                                  Responses::ReadFilesFromCard::getTag(), orNew(a), orNew(b));
        plugin->setListener(new ThrowingListener());
        return plugin;
    }
};

class BrokenProvider : public Drovane::DrovanePluginProvider {
public:
    Drovane::DrovanePlugin* create(Drovane::Drovane*, Kavel::PriorityEventManager*,
                                   Kavel::PriorityEventManager*) override {
        // Thrown before anything is allocated, so no half-made plug-in is left behind.
        throw std::runtime_error("card info is out of order");
    }
};

}  // namespace

// C linkage keeps the name unmangled, so it can be looked up in the loaded library, and default
// visibility exports it even in a build that hides symbols. The broken provider is added first, so
// the working ones come after it.
extern "C" __attribute__((visibility("default"))) bool connectToPlumaHost(pluma::Host& host) {
    host.add(new BrokenProvider());
    host.add(new EnumerateProvider());
    host.add(new WriteProvider());
    host.add(new ReadFilesProvider());
    return true;
}
