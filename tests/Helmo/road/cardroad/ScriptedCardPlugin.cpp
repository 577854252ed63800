// A card plug-in for the card-road tests whose answers follow a script chosen by the
// operation code, so every road through the main program can be driven on purpose:
//   write, verify, checksum, erase:
//     "fail..."  final answer "file_not_found" before any Init
//     "late..."  Init, then a final failure "write_error" (the progress page is up)
//     "*hold*"   Init (total 1000) and one Progress (250, "a.bin"); then it waits for a
//                cancel or for scriptedCardFinish(code)
//     else       Init, Progress 250 and 1000, final success
//   card info: "busy..." is refused with "busy"; else a small card.
//   list devices, read files, available charts: a small success answer.
//   cancel: a held operation answers the cancel (success, under the held operation's
//     identifier) and then its final "aborted"; an unknown code gets "device_not_found".
//     A held "*slowstop*" operation answers the cancel but stays held until
//     scriptedCardFinish(code), which then ends it "aborted" (a stop that takes time).
// Answers go through the core library's postResponse, on its worker thread.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Drovane/Drovane.h"
#include "Drovane/DrovanePlugin.h"
#include "Drovane/DrovanePluginProvider.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Kavel/EventListener.h"
#include "Kavel/EventManager.h"
#include "pluma/Host.h"

namespace {

namespace Rq = Drovane::Requests;
namespace Rs = Drovane::Responses;

Drovane::Drovane* host = nullptr;

struct Held {
    std::string kind;  // request tag
    Kavel::EventIdentifier id;
    bool stopping = false;
};
std::mutex heldMutex;
std::map<std::string, Held> held;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

void post(Drovane::Response* response) { host->postResponse(response); }

Drovane::Error failure(const std::string& code, const std::string& description) {
    return Drovane::Error(code, description);
}

// Init, Progress and final answers of one long operation kind.
template <class Init, class Progress, class Final>
struct LongOperation {
    static void init(const Kavel::EventIdentifier& id, const std::string& code,
                     const std::string& word) {
        post(new Init(id, code, 1000, word));
    }
    static void progress(const Kavel::EventIdentifier& id, const std::string& code,
                         std::uint64_t bytes, const std::string& word) {
        post(new Progress(id, code, bytes, "a.bin", word));
    }
    static void final(const Kavel::EventIdentifier& id, const std::string& code,
                      const Drovane::Error& error) {
        post(new Final(id, code, error));
    }
};

using Write = LongOperation<Rs::WriteCardInit, Rs::WriteCardProgress, Rs::WriteCard>;
using Verify = LongOperation<Rs::VerifyCardInit, Rs::VerifyCardProgress, Rs::VerifyCard>;
using Checksum = LongOperation<Rs::ChecksumCardInit, Rs::ChecksumCardProgress, Rs::ChecksumCard>;
using Erase = LongOperation<Rs::EraseCardInit, Rs::EraseCardProgress, Rs::EraseCard>;

template <class Op>
void runLong(const Drovane::KordoRequest& request, const std::string& initWord,
             const std::string& progressWord) {
    const std::string& code = request.getOperationCode();
    const Kavel::EventIdentifier& id = request.getID();
    if (startsWith(code, "fail")) {
        Op::final(id, code, failure("file_not_found", "Files not found, write not started"));
        return;
    }
    Op::init(id, code, initWord);
    if (startsWith(code, "late")) {
        Op::final(id, code, failure("write_error", "The card refused the write"));
        return;
    }
    Op::progress(id, code, 250, progressWord);
    if (code.find("hold") != std::string::npos) {
        std::lock_guard<std::mutex> lock(heldMutex);
        held[code] = Held{request.getType(), id};
        return;
    }
    Op::progress(id, code, 1000, progressWord);
    Op::final(id, code, Drovane::Error());
}

// Ends a held operation with error (success when error is success).
void endHeld(const std::string& code, const Held& operation, const Drovane::Error& error) {
    if (operation.kind == Rq::WriteCard::getTag()) Write::final(operation.id, code, error);
    else if (operation.kind == Rq::VerifyCard::getTag()) Verify::final(operation.id, code, error);
    else if (operation.kind == Rq::ChecksumCard::getTag()) Checksum::final(operation.id, code, error);
    else Erase::final(operation.id, code, error);
}

bool takeHeld(const std::string& code, Held& operation) {
    std::lock_guard<std::mutex> lock(heldMutex);
    auto it = held.find(code);
    if (it == held.end()) return false;
    operation = it->second;
    held.erase(it);
    return true;
}

void serve(Kavel::Event& event) {
    auto* request = dynamic_cast<Drovane::KordoRequest*>(&event);
    if (!request || !host) return;
    const std::string& type = request->getType();
    const std::string& code = request->getOperationCode();
    const Kavel::EventIdentifier& id = request->getID();
    if (type == Rq::WriteCard::getTag()) {
        runLong<Write>(*request, "copying", "copying");
    } else if (type == Rq::VerifyCard::getTag()) {
        runLong<Verify>(*request, "checking", "verifying");
    } else if (type == Rq::ChecksumCard::getTag()) {
        runLong<Checksum>(*request, "checking", "checksumming");
    } else if (type == Rq::EraseCard::getTag()) {
        runLong<Erase>(*request, "formatting", "erasing");
    } else if (type == Rq::CancelOperation::getTag()) {
        Held operation;
        if (takeHeld(code, operation)) {
            if (code.find("slowstop") != std::string::npos) {
                operation.stopping = true;
                {
                    std::lock_guard<std::mutex> lock(heldMutex);
                    held[code] = operation;
                }
                post(new Rs::CancelOperation(operation.id, code));
                return;
            }
            post(new Rs::CancelOperation(operation.id, code));
            endHeld(code, operation, failure("aborted", "Write aborted"));
        } else {
            post(new Rs::CancelOperation(id, code, failure("device_not_found",
                                                           "No device is executing operation " + code)));
        }
    } else if (type == Rq::CardInfo::getTag()) {
        if (startsWith(code, "busy"))
            post(new Rs::CardInfo(id, code, "", "", "", "", "", {},
                                  failure("busy", "The device is busy")));
        else
            post(new Rs::CardInfo(id, code, "1000", "600", "sd", "ID1", "0", {}));
    } else if (type == Rq::EnumerateDevices::getTag()) {
        Drovane::DeviceInfo device("/media/card/", Drovane::DeviceInfo::DEVICE_TYPE_COMMERCIAL_READER);
        device.setStatus("ready");
        post(new Rs::EnumerateDevices(id, code, Drovane::DeviceInfoList{device}));
    } else if (type == Rq::ReadFilesFromCard::getTag()) {
        post(new Rs::ReadFilesFromCard(id, code));
    } else if (type == Rq::CheckAvailableMaps::getTag()) {
        post(new Rs::CheckAvailableMaps(id, code));
    }
}

class ScriptedListener : public Kavel::EventListener {
public:
    ScriptedListener() : Kavel::EventListener("ScriptedCardListener") {}
    void execute(Kavel::Event& event) override { serve(event); }
};

class ScriptedPlugin : public Drovane::DrovanePlugin {
public:
    ScriptedPlugin(std::string requestTag, std::string responseTag)
        : requestTag_(std::move(requestTag)), responseTag_(std::move(responseTag)) {}
    const std::string& getRequestTag() const override { return requestTag_; }
    const std::string& getResponseTag() const override { return responseTag_; }
    Kavel::EventListener* getListener() override { return &listener_; }
    Kavel::PriorityEventManager* getResponseEventManager() override { return &manager_; }
    Kavel::PriorityEventManager* getRequestEventManager() override { return &manager_; }

private:
    std::string requestTag_;
    std::string responseTag_;
    ScriptedListener listener_;
    Kavel::PriorityEventManager manager_{false};
};

template <class Request, class Response>
class ScriptedProvider : public Drovane::DrovanePluginProvider {
public:
    Drovane::DrovanePlugin* create(Drovane::Drovane* core, Kavel::PriorityEventManager*,
                                   Kavel::PriorityEventManager*) override {
        host = core;
        return new ScriptedPlugin(Request::getTag(), Response::getTag());
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) bool connectToPlumaHost(pluma::Host& plumaHost) {
    plumaHost.add(new ScriptedProvider<Rq::CancelOperation, Rs::CancelOperation>());
    plumaHost.add(new ScriptedProvider<Rq::EnumerateDevices, Rs::EnumerateDevices>());
    plumaHost.add(new ScriptedProvider<Rq::CardInfo, Rs::CardInfo>());
    plumaHost.add(new ScriptedProvider<Rq::ReadFilesFromCard, Rs::ReadFilesFromCard>());
    plumaHost.add(new ScriptedProvider<Rq::CheckAvailableMaps, Rs::CheckAvailableMaps>());
    plumaHost.add(new ScriptedProvider<Rq::ChecksumCard, Rs::ChecksumCard>());
    plumaHost.add(new ScriptedProvider<Rq::VerifyCard, Rs::VerifyCard>());
    plumaHost.add(new ScriptedProvider<Rq::EraseCard, Rs::EraseCard>());
    plumaHost.add(new ScriptedProvider<Rq::WriteCard, Rs::WriteCard>());
    return true;
}

// Ends a held operation with success (Progress 1000, then the final answer).
extern "C" __attribute__((visibility("default"))) void scriptedCardFinish(const char* code) {
    Held operation;
    if (!takeHeld(code, operation)) return;
    if (operation.stopping) {
        endHeld(code, operation, failure("aborted", "Write aborted"));
        return;
    }
    if (operation.kind == Rq::WriteCard::getTag()) Write::progress(operation.id, code, 1000, "copying");
    endHeld(code, operation, Drovane::Error());
}
