// The converters of answers to client applications. The store answers (chart registration,
// restore, vouchers, weather, old charts) fill their members in a guarded block.
#include "Messages/JSONAvailableProducts.h"
#include "Messages/JSONDeleteOldCharts.h"
#include "Messages/JSONDownloadWeatherData.h"
#include "Messages/JSONErrorWriters.h"
#include "Messages/JSONRegisterApplication.h"
#include "Messages/JSONRegisterChart.h"
#include "Messages/JSONRestoreApplePurchases.h"
#include "Messages/JSONVoucherOps.h"

namespace Messages {

namespace {

const char STATUS_READY[] = "ready";
const char STATUS_DISABLED[] = "disabled";

// Ready products, and products with downloaded files that are not disabled.
bool isListed(const Drovane::Responses::MapStatus::ProductInfo& product) {
    // "ready" is listed even with 0 downloaded files, and "disabled" is left out whatever its
    // count. For another status the count decides: with 5 files the product is listed, with 0 it
    // is not.
    return product.getStatus() == STATUS_READY ||
           (product.getDownloadedFiles() != 0 && product.getStatus() != STATUS_DISABLED);
}

}  // namespace

JSONAvailableProducts::JSONAvailableProducts(const Drovane::Responses::MapStatus& response) {
    Ruvel::TaggedValue root = getDocument();
    root["deviceName"] = response.getDeviceName();
    root["localMode"] = response.isLocalMode() ? "1" : "0";
    // Counts all products of the response, so it can be larger than the number of records in the
    // list.
    root["productCount"] = std::to_string(response.getProductCount());
    root["mid"] = "availprods_rsp";
    for (size_t i = 0; i < response.getProductCount(); ++i) {
        const auto& product = response.getProduct(i);
        // A skipped product leaves before the list is touched. With none listed "productInfoList"
        // is absent, and skipped products after the last listed one add no null.
        if (!isListed(product)) continue;
        // Each listed product keeps its own index; skipped ones before it stay null.
        Ruvel::Json& list = *root["productInfoList"].raw();
        if (!list.is_array()) list = Ruvel::Json::array();
        // Indexing past the end fills the gap with nulls. With four products of which only those
        // at index 1 and 2 are listed, the list becomes null, record, record, while "productCount"
        // says "4".
        list[i] = Ruvel::Json::object();
        // The handle points into list and is good only until list grows again; convertProduct is
        // done with it before the next round.
        convertProduct(Ruvel::TaggedValue(&list[i]), product);
    }
    writeHeldGlobalError(root);
}

// Writes a smaller record than JSONMapStatus::convertProduct: no file counts, sizes or progress,
// but with "path". A held product error is added to the record in the same way.
void JSONAvailableProducts::convertProduct(
    Ruvel::TaggedValue element, const Drovane::Responses::MapStatus::ProductInfo& product) {
    element["code"] = product.getCode();
    element["name"] = product.getName();
    element["description"] = product.getDescription();
    element["validityStatus"] = product.getValidityStatus();
    element["syncStatus"] = product.getSyncStatus();
    element["status"] = product.getStatus();
    element["type"] = product.getType();
    element["path"] = product.getPath();
    writeHeldProductError(element, product.getCode());
}

JSONRegisterApplication::JSONRegisterApplication() {
    Ruvel::TaggedValue root = getDocument();
    root["mid"] = "register_rsp";
    Drovane::Error error;
    findGlobalError(error);  // leaves a default ("success") error when none is held
    // The error goes under "result" here, not "globalError", and the member appears without a held
    // error too, because the writer leaves out only an empty code.
    writeResultStatus(root, error);
}

}  // namespace Messages

using namespace Messages;

JSONDeleteOldCharts::JSONDeleteOldCharts(const Drovane::Responses::DeleteOldCharts& response) {
    convert(response);
}

void JSONDeleteOldCharts::convert(const Drovane::Responses::DeleteOldCharts& response) {
    Drovane::Error error;
    try {
        getDocument()["mid"] = "delete_old_charts_rsp";
        error = response.getResult().getError();
    } catch (const Ruvel::Exceptions::RuvelException&) {
        logConvertFailure("JSONDeleteOldCharts", "JSONDeleteOldCharts structure corrupted: ");
        // Takes the place of the response's own error, so the client gets one result: what the
        // response reported, or "internal_error".
        error = parseFailure();
    }
    writeResultStatus(getDocument(), error);
}

JSONDownloadWeatherData::JSONDownloadWeatherData(
    const Drovane::Responses::DownloadWeatherData& response) {
    convert(response);
}

void JSONDownloadWeatherData::convert(const Drovane::Responses::DownloadWeatherData& response) {
    Drovane::Error error;
    try {
        // Fills the whole document from the weather text, so it must come before "mid" is set; in
        // the other order the member would be lost.
        parse(response.getWeatherData());
        // A text such as [1,2] is valid JSON but cannot take named members, so it is sent the same
        // way as one that cannot be read.
        if (!json().is_object())
            GONDAL_THROW(Ruvel::Exceptions::RuvelException, "weather data is not a JSON object");
        getDocument()["mid"] = "availweather_rsp";
        error = response.getResult().getError();
    } catch (const Ruvel::Exceptions::RuvelException&) {
        logConvertFailure("JSONDownloadWeatherData",
                          "DownloadWeatherData structure corrupted: " + response.getWeatherData());
        // Drops whatever the parse left behind, so that the fallback answer holds only "mid" and
        // "result".
        json() = Ruvel::Json::object();
        getDocument()["mid"] = "availweather_rsp";
        error = parseFailure();
    }
    writeResultStatus(getDocument(), error);
}

JSONRegisterChart::JSONRegisterChart(const Drovane::Responses::RegisterChart& response) {
    convert(response);
}

void JSONRegisterChart::convert(const Drovane::Responses::RegisterChart& response) {
    Drovane::Error error;
    try {
        Ruvel::TaggedValue root = getDocument();
        root["mid"] = "register_chart_rsp";
        for (const Drovane::ChartRegistrationStatus& chart :
             response.getChartRegistrationStatusList()) {
            // One element per chart, in the response's order; an empty list leaves the member out.
            Ruvel::TaggedValue element = root["chartRegistrationStatusList"].append();
            element["code"] = chart.getCode();
            element["status"] = chart.getStatus();
        }
        error = response.getResult().getError();
    } catch (const Ruvel::Exceptions::RuvelException&) {
        logConvertFailure("JSONRegisterChart", "RegisterChart structure corrupted: ");
        // Set again because the exception may have come before the first assignment; a second one
        // only repeats the value. Charts already appended stay in the answer.
        getDocument()["mid"] = "register_chart_rsp";
        error = parseFailure();
    }
    writeResultStatus(getDocument(), error);
}

JSONRestoreApplePurchases::JSONRestoreApplePurchases(
    const Drovane::Responses::RestoreApplePurchases& response) {
    convert(response);
}

void JSONRestoreApplePurchases::convert(
    const Drovane::Responses::RestoreApplePurchases& response) {
    Drovane::Error error;
    try {
        Ruvel::TaggedValue root = getDocument();
        root["mid"] = "restore_apple_purchase_rsp";
        for (const Drovane::MapRestoreStatus& map : response.getMapRestoreStatusList()) {
            Ruvel::TaggedValue element = root["list_map_restore_status"].append();
            element["code"] = map.getCode();
            // Each map has a "result" of its own, apart from the one written for the whole answer
            // at the end. A client must read both, since the overall status does not tell how a
            // single map fared.
            Ruvel::TaggedValue result = element["result"];
            result["status"] = map.getResult().getCode();
            result["description"] = map.getResult().getDescr();
        }
        error = response.getResult().getError();
    } catch (const Ruvel::Exceptions::RuvelException&) {
        logConvertFailure("JSONRestoreApplePurchases", "RestoreApplePurchases structure corrupted: ");
        getDocument()["mid"] = "restore_apple_purchase_rsp";
        error = parseFailure();
    }
    writeResultStatus(getDocument(), error);
}

JSONVoucherOps::JSONVoucherOps(const Drovane::Responses::VoucherOps& response) {
    convert(response);
}

void JSONVoucherOps::convert(const Drovane::Responses::VoucherOps& response) {
    Drovane::Error error;
    try {
        Ruvel::TaggedValue root = getDocument();
        root["mid"] = "voucher_ops_rsp";
        Ruvel::TaggedValue voucher = root["voucher_info_rsp"];
        // This "status" is the voucher's; the one under "result" comes from the response's error.
        voucher["status"] = response.getVoucherInfo().getStatus();
        voucher["pub_id"] = response.getVoucherInfo().getPubId();
        error = response.getResult().getError();
    } catch (const Ruvel::Exceptions::RuvelException&) {
        logConvertFailure("JSONVoucherOps", "JSONVoucherOps structure corrupted: ");
        error = parseFailure();
    }
    writeResultStatus(getDocument(), error);
}
