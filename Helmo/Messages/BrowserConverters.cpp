// The converters of answers to the browser: account, product, SD-card and product-list
// answers. They have no guarded block: a failure of the JSON layer goes to the caller.
#include <string>

#include "Messages/JSONApplySettings.h"
#include "Messages/JSONCreateAccount.h"
#include "Messages/JSONDownload.h"
#include "Messages/JSONEnableDisable.h"
#include "Messages/JSONErrorWriters.h"
#include "Messages/JSONMapStatus.h"
#include "Messages/JSONPause.h"
#include "Messages/JSONProgramSD.h"
#include "Messages/JSONRedirect.h"
#include "Messages/JSONRemove.h"
#include "Messages/JSONSynchSD.h"
#include "Messages/JSONTotalSpaceSD.h"
#include "Messages/JSONUnRegisterDevice.h"
#include "core/ApplicationContext.h"

namespace Messages {

namespace {

// "response": "success", or "error" followed by the held global error.
void writeResponse(Ruvel::TaggedValue root) {
    // Since "error" goes in before the lookup, a held error whose code is empty still answers
    // "error", only without "globalError", because writeGlobalError writes nothing for an empty
    // code. root is a handle passed by value: writes through it land in the caller's document.
    root["response"] = "error";
    Drovane::Error error;
    if (findGlobalError(error)) writeGlobalError(root, error);
    else root["response"] = "success";
}

// "product", the members between, then the held global and product errors.
template <class Middle>
void writeProductAnswer(Ruvel::TaggedValue root, const std::string& code, Middle middle) {
    // Middle is a callable that gets the same root, so a constructor can put its own members
    // between the code and the errors: JSONPause adds "status", JSONDownload passes an empty
    // lambda. The two error writers add nothing while no error is held.
    root["product"] = code;
    middle(root);
    writeHeldGlobalError(root);
    writeHeldProductError(root, code);
}

const char* flag(bool value) { return value ? "1" : "0"; }

}  // namespace

JSONApplySettings::JSONApplySettings() { writeResponse(getDocument()); }

JSONUnRegisterDevice::JSONUnRegisterDevice() { writeResponse(getDocument()); }

JSONCreateAccount::JSONCreateAccount(const Drovane::Responses::CreateAccount& response) {
    writeResponse(getDocument());
    // Set whether or not writeResponse found an error, so the presence of "deviceId" does not mean
    // success.
    getDocument()["deviceId"] = response.getDeviceId();
}

JSONDownload::JSONDownload(const Drovane::Responses::ScheduleDownload& response) {
    writeProductAnswer(getDocument(), response.getCodeName(), [](Ruvel::TaggedValue) {});
}

JSONEnableDisable::JSONEnableDisable(const Drovane::Responses::ChartEnableDisable& response) {
    // Capturing response by reference is enough, because writeProductAnswer runs the lambda before
    // it returns and does not keep it.
    writeProductAnswer(getDocument(), response.getCodeName(), [&](Ruvel::TaggedValue root) {
        root["disabled"] = flag(response.isDisabled());
    });
}

JSONPause::JSONPause(const Drovane::Responses::UnscheduleDownload& response) {
    writeProductAnswer(getDocument(), response.getCodeName(),
                       [&](Ruvel::TaggedValue root) { root["status"] = response.getStatus(); });
}

JSONRemove::JSONRemove(const Drovane::Responses::RemoveChart& response) {
    writeProductAnswer(getDocument(), response.getCodeName(), [](Ruvel::TaggedValue) {});
}

JSONProgramSD::JSONProgramSD(const Drovane::Responses::SyncSD& response) {
    Ruvel::TaggedValue root = getDocument();
    // The errors come from the error handler, and the response's own result is not consulted.
    // JSONSynchSD takes the same response type and does the opposite.
    writeHeldGlobalError(root);
    writeHeldProductError(root, response.getCodeName());
    root["code"] = response.getCodeName();
}

JSONSynchSD::JSONSynchSD(const Drovane::Responses::SyncSD& response,
                         const std::string& defaultStoreUrl) {
    Ruvel::TaggedValue root = getDocument();
    // The response's own error goes under "globalError" here, not the one the handler holds. A
    // "success" code is written too, so the member alone does not mean a failure.
    writeGlobalError(root, response.getResult().getError());
    root["code"] = response.getCodeName();
    root["name"] = response.getName();
    root["description"] = response.getDescription();
    root["version"] = response.getVersion();
    root["sync_needed"] = flag(response.isSyncNeeded());
    root["deviceid"] = response.getDeviceId();
    Ruvel::TaggedValue status = root["prod_status"];
    status["status"] = response.getProductStatus().getCode();
    status["description"] = response.getProductStatus().getDescr();
    // An empty store URL in the response gives way to the caller's default, so the member is set
    // either way.
    root["web_store_url"] =
        response.getStoreUrl().empty() ? defaultStoreUrl : response.getStoreUrl();
}

JSONTotalSpaceSD::JSONTotalSpaceSD(const Drovane::Responses::TotalSpaceSD& response) {
    Ruvel::TaggedValue root = getDocument();
    writeGlobalError(root, response.getResult().getError());
    root["code"] = response.getCodeName();
    root["name"] = response.getUsername();
    root["total_size_sd"] = response.getTotalSizeSD();
}

JSONMapStatus::JSONMapStatus(const Drovane::Responses::MapStatus& response) {
    Ruvel::TaggedValue root = getDocument();
    root["deviceName"] = response.getDeviceName();
    root["deviceViewType"] = response.getDeviceViewType();
    root["localMode"] = flag(response.isLocalMode());
    root["updateStatus"] = response.getUpdateStatus();
    root["productCount"] = std::to_string(response.getProductCount());
    // Each round appends one element and hands it to convertProduct, so the list keeps the
    // response's order. With no products the loop does not touch "productInfoList": the member is
    // absent while "productCount" says "0".
    for (size_t i = 0; i < response.getProductCount(); ++i)
        convertProduct(root["productInfoList"].append(), response.getProduct(i));
    writeHeldGlobalError(root);
}

void JSONMapStatus::convertProduct(Ruvel::TaggedValue element,
                                   const Drovane::Responses::MapStatus::ProductInfo& product) {
    element["code"] = product.getCode();
    element["name"] = product.getName();
    element["description"] = product.getDescription();
    element["validityStatus"] = product.getValidityStatus();
    element["syncStatus"] = product.getSyncStatus();
    element["upgradeAvailable"] = flag(product.isUpgradeAvailable());
    // Counts go out as decimal text, as do the sizes, rate, progress and eta below: 12 files
    // become "12".
    element["vectorFiles"] = std::to_string(product.getVectorFiles());
    element["rasterFiles"] = std::to_string(product.getRasterFiles());
    element["acFiles"] = std::to_string(product.getAcFiles());
    element["status"] = product.getStatus();
    element["type"] = product.getType();
    element["downloadedFiles"] = std::to_string(product.getDownloadedFiles());
    element["filesToAdd"] = std::to_string(product.getFilesToAdd());
    element["filesToUpdate"] = std::to_string(product.getFilesToUpdate());
    element["totalFiles"] = std::to_string(product.getTotalFiles());
    element["upgradeBytesSize"] = std::to_string(product.getUpgradeBytesSize());
    element["downloadBytesSize"] = std::to_string(product.getDownloadBytesSize());
    element["productBytesSize"] = std::to_string(product.getProductBytesSize());
    element["transferRate"] = std::to_string(product.getTransferRate());
    element["progress"] = std::to_string(product.getProgress());
    element["eta"] = std::to_string(product.getEta());
    element["delivery"] = product.getDelivery();
    // Comes from the application's configuration, not from the product, and is spelled
    // "true"/"false" where "upgradeAvailable" uses "1"/"0".
    element["ismobile"] =
        ApplicationContext::getInstance().getConfiguration().isMobile() ? "true" : "false";
    // The lookup goes by this product's code, so a held error marks its own element and not the
    // whole answer.
    writeHeldProductError(element, product.getCode());
}

}  // namespace Messages

// Stands after the namespace's closing brace because the class belongs to the global scope, unlike
// the converters above.
JSONRedirect::JSONRedirect(const std::string& url) { getDocument()["url"] = url; }
