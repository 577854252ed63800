// The answers of the store operations that client applications ask for, each sent to the
// connection that asked (pending client record) as its converter's document:
// DeleteOldChartsResponse, RegisterChart, RestoreApplePurchases, VoucherOpsResponse
// (kind 1) and DownloadWeatherData (kind 3). One template, one alias per listener.
// Created and bound by Root; they run on the core library's delivery thread.
#pragma once
#include <string>

#include "Drovane/Responses.h"
#include "Messages/JSONDeleteOldCharts.h"
#include "Messages/JSONDownloadWeatherData.h"
#include "Messages/JSONRegisterChart.h"
#include "Messages/JSONRestoreApplePurchases.h"
#include "Messages/JSONVoucherOps.h"
#include "ResponseListeners/BaseResponseListener.h"

namespace ResponseListeners {

namespace ClientReply {
// Route C: the connection waiting for the request number, taken out of the pending map.
bool takeConnection(unsigned long requestNumber, long& connectionId);
// Logs label + the masked document text under tag.
void logAnswer(const std::string& tag, const std::string& label, const std::string& text);
}  // namespace ClientReply

// Traits: Answer (response class), Converter (answer document), NAME (class name in the
// log tag), LISTENER (listener name), LABEL (log label), KIND (message kind).
template <class Traits>
class ClientReplyListener : public BaseResponseListener {
public:
    ClientReplyListener() : BaseResponseListener(Traits::LISTENER) {}

    void execute(Kavel::Event& event) override {
        const auto* answer = asResponse<typename Traits::Answer>(event);
        if (!answer) return;
        const typename Traits::Converter document(*answer);
        long connection = 0;
        if (!ClientReply::takeConnection(answer->getID().getValue(), connection)) return;
        ClientReply::logAnswer(logTag(Traits::NAME), Traits::LABEL, document.serialize());
        sendToClient(connection, document, Traits::KIND);
    }
};

struct DeleteOldChartsTraits {
    using Answer = Drovane::Responses::DeleteOldCharts;
    using Converter = JSONDeleteOldCharts;
    static constexpr const char* NAME = "DeleteOldChartsResponse";
    static constexpr const char* LISTENER = "DeleteOldChartsResponse";
    static constexpr const char* LABEL = "DeleteOldChartsResponse Response: jsonp = ";
    static constexpr int KIND = Tessan::Message::KIND_PROTOCOL;
};
struct RegisterChartTraits {
    using Answer = Drovane::Responses::RegisterChart;
    using Converter = JSONRegisterChart;
    static constexpr const char* NAME = "RegisterChart";
    static constexpr const char* LISTENER = "RegisterChartResponse";
    static constexpr const char* LABEL = "RegisterChart Response: jsonp = ";
    static constexpr int KIND = Tessan::Message::KIND_PROTOCOL;
};
struct RestoreApplePurchasesTraits {
    using Answer = Drovane::Responses::RestoreApplePurchases;
    using Converter = JSONRestoreApplePurchases;
    static constexpr const char* NAME = "RestoreApplePurchases";
    static constexpr const char* LISTENER = "RestoreApplePurchasesResponse";
    static constexpr const char* LABEL = "RestoreApplePurchases Response: jsonp = ";
    static constexpr int KIND = Tessan::Message::KIND_PROTOCOL;
};
struct VoucherOpsTraits {
    using Answer = Drovane::Responses::VoucherOps;
    using Converter = JSONVoucherOps;
    static constexpr const char* NAME = "VoucherOpsResponse";
    static constexpr const char* LISTENER = "VoucherOpsResponse";
    static constexpr const char* LABEL = "VoucherOpsResponse Response: jsonp = ";
    static constexpr int KIND = Tessan::Message::KIND_PROTOCOL;
};
struct DownloadWeatherDataTraits {
    using Answer = Drovane::Responses::DownloadWeatherData;
    using Converter = JSONDownloadWeatherData;
    static constexpr const char* NAME = "DownloadWeatherData";
    static constexpr const char* LISTENER = "DownloadWeatherDataResponse";
    static constexpr const char* LABEL = "DownloadWeatherData Response: jsonp = ";
    static constexpr int KIND = Tessan::Message::KIND_WEATHER;
};

using DeleteOldChartsResponse = ClientReplyListener<DeleteOldChartsTraits>;
using RegisterChart = ClientReplyListener<RegisterChartTraits>;
using RestoreApplePurchases = ClientReplyListener<RestoreApplePurchasesTraits>;
using VoucherOpsResponse = ClientReplyListener<VoucherOpsTraits>;
using DownloadWeatherData = ClientReplyListener<DownloadWeatherDataTraits>;

}  // namespace ResponseListeners
