// The client messages that become one store request each, answered to the asking
// connection: register_chart, restore_apple_purchase, voucher_ops, availweather,
// delete_old_charts.
#include <functional>

#include "Drovane/Requests.h"
#include "Drovane/VoucherInfo.h"
#include "Pexo/Logger.h"
#include "RequestListeners/DeleteOldCharts.h"
#include "RequestListeners/DownloadWeatherData.h"
#include "RequestListeners/ProductCommandSupport.h"
#include "RequestListeners/RegisterChart.h"
#include "RequestListeners/RequestRouting.h"
#include "RequestListeners/RestoreApplePurchases.h"
#include "RequestListeners/VoucherOps.h"
#include "Ruvel/TaggedValue.h"
#include "servers/ProtocolMessage.h"

namespace RequestListeners {

namespace {

// Runs fill (the message's members into the request) for a client message of a type the
// listener is bound to, records the connection and submits; other events are ignored.
template <class Request>
void serveClientMessage(BaseEventListener& listener, const char* className, Kavel::Event& event,
                        const std::function<void(Ruvel::TaggedValue, Request&)>& fill) {
    // Both tests come before any request is made, so a foreign event costs nothing and leaves no
    // pending entry.
    const ProtocolMessages::ProtocolMessage* message = asClientMessage(event);
    if (!message || !listener.isBoundTo(event)) return;
    runGuarded(listener, className, event, [&] {
        // A new request for each message; its own identifier, not one from the client, is what
        // ties the answer to the connection.
        Request request;
        // Must come before submit: an answer may arrive on another thread at once and needs this
        // entry to find its connection.
        recordPendingClientRequest(request.getID().getValue(), message->getConnectionId());
        // fill writes into the request by reference, so it has to finish before submit hands the
        // request over.
        fill(message->getDocument().getDocument(), request);
        submit(request, *message);
    });
}

void logSubmit(const char* className, const char* text) {
    Pexo::Logger::instance().log(3, logTag(className), text);
}

}  // namespace

RegisterChart::RegisterChart() : BaseEventListener("RegisterChart") {}

void RegisterChart::execute(Kavel::Event& event) {
    // The request type is written out because the compiler cannot deduce it from a lambda passed
    // as a std::function.
    serveClientMessage<Drovane::Requests::RegisterChart>(
        *this, "RegisterChart", event,
        [](Ruvel::TaggedValue document, Drovane::Requests::RegisterChart& request) {
            const Ruvel::TaggedValue codes = document.get("chart_codes");
            // Only logs: a message without codes is still submitted, with an empty list, so the
            // client gets its answer from the store.
            if (codes.size() == 0) logSubmit("RegisterChart", "No charts codes found in request");
            // Only an array lists charts (an object's members are no list).
            if (codes.isArray()) {
                // An element without a "code" text adds an empty string instead of being skipped,
                // so three elements give three entries.
                for (size_t i = 0; i < codes.size(); ++i)
                    request.getChartCodes().push_back(codes.element(i).get("code").asString());
            }
            logSubmit("RegisterChart", "Submiting register chart request");
        });
}

RestoreApplePurchases::RestoreApplePurchases() : BaseEventListener("RestoreApplePurchases") {}

void RestoreApplePurchases::execute(Kavel::Event& event) {
    serveClientMessage<Drovane::Requests::RestoreApplePurchases>(
        *this, "RestoreApplePurchases", event,
        [](Ruvel::TaggedValue document, Drovane::Requests::RestoreApplePurchases& request) {
            // Read as one text and handed on without being split or checked, although the key
            // speaks of a list.
            request.setReceipts(document.get("list_of_receipts").asString());
            logSubmit("RestoreApplePurchases", "Submiting restore apple purchase request");
        });
}

VoucherOps::VoucherOps() : BaseEventListener("VoucherOps") {}

void VoucherOps::execute(Kavel::Event& event) {
    serveClientMessage<Drovane::Requests::VoucherOps>(
        *this, "VoucherOps", event,
        [](Ruvel::TaggedValue document, Drovane::Requests::VoucherOps& request) {
            const Ruvel::TaggedValue info = document.get("voucher_info_req");
            // Shortens the lookups below. It refers to info, which lives until the end of this
            // fill.
            auto member = [&info](const char* key) { return info.get(key).asString(); };
            // The arguments go by position and are all texts, so two swapped ones would still
            // compile. The sixth is passed empty because no member of the message is read for it;
            // the programming date must stay seventh.
            request.setVoucherInfo(Drovane::VoucherInfo(
                member("priv_id"), member("pub_id"), member("plotter_id"),
                member("expiration_date"), member("programmed_cartridge_code"), std::string(),
                member("programming_date")));
            // The command stands beside "voucher_info_req" in the message, not inside it, and is
            // passed on without a check of its value.
            request.setCommand(document.get("cmd").asString());
            logSubmit("VoucherOps", "Submiting update voucher request");
        });
}

DownloadWeatherData::DownloadWeatherData() : BaseEventListener("DownloadWeatherData") {}

void DownloadWeatherData::execute(Kavel::Event& event) {
    // Nothing is read from the message: the request goes out as constructed, and its identifier
    // alone links the answer to the asking connection.
    serveClientMessage<Drovane::Requests::DownloadWeatherData>(
        *this, "DownloadWeatherData", event,
        [](Ruvel::TaggedValue, Drovane::Requests::DownloadWeatherData&) {
            logSubmit("DownloadWeatherData", "Submiting weather request");
        });
}

DeleteOldCharts::DeleteOldCharts() : BaseEventListener("DeleteOldCharts") {}

void DeleteOldCharts::execute(Kavel::Event& event) {
    // The fill does nothing but must still be given, since serveClientMessage calls it
    // unconditionally and an empty std::function would throw.
    serveClientMessage<Drovane::Requests::DeleteOldCharts>(
        *this, "DeleteOldCharts", event,
        [](Ruvel::TaggedValue, Drovane::Requests::DeleteOldCharts&) {});
}

}  // namespace RequestListeners
