#include "Store.h"

#include <cstdlib>
#include <fstream>

#include "Drovane/DrovaneContext.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Pexo/Logger.h"

#ifndef DROVANE_SAMPLE_STORE_DIR
#define DROVANE_SAMPLE_STORE_DIR "store"
#endif

namespace Drovane {

namespace {
const char* const TAG = "Drovane::Store";
using Json = nlohmann::ordered_json;

std::string text(const Json& object, const char* key) {
    auto it = object.find(key);
    return (it != object.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

template <typename T>
const T& as(const Request& request) {
    return static_cast<const T&>(request);
}
}  // namespace

Store::Store(Post post) : post_(std::move(post)) { loadCatalogue(); }

std::string Store::catalogueFolder() {
    const char* folder = std::getenv("DROVANE_STORE_DIR");
    return (folder && *folder) ? folder : DROVANE_SAMPLE_STORE_DIR;
}

void Store::loadCatalogue() {
    const std::string path = catalogueFolder() + "/catalogue.json";
    std::ifstream in(path);
    catalogue_ = Json::parse(in, nullptr, false);
    if (!in || catalogue_.is_discarded() || !catalogue_.is_object()) {
        Pexo::Logger::instance().log(6, TAG, "No usable store catalogue at " + path);
        catalogue_ = Json::object();
    }
}

void Store::interrupt() {
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        interrupted_ = true;
    }
    waitCond_.notify_all();
}

const std::map<std::string, Store::Handler>& Store::handlers() {
    using namespace Requests;
    static const std::map<std::string, Handler> table = {
        {ApplySettings::getTag(), &Store::applySettings},
        {Init::getTag(), &Store::init},
        {RemoteChartsStatus::getTag(), [](Store& s, const Request& r) { s.mapStatus(r, false); }},
        {SdCardChartsStatus::getTag(), [](Store& s, const Request& r) { s.mapStatus(r, false); }},
        {LocalChartsStatus::getTag(), [](Store& s, const Request& r) { s.mapStatus(r, true); }},
        {LocalSDChartsStatus::getTag(), [](Store& s, const Request& r) { s.mapStatus(r, true); }},
        {CreateAccount::getTag(), &Store::createAccount},
        {RegisterDevice::getTag(), &Store::registerDevice},
        {UnRegisterDevice::getTag(), &Store::unregisterDevice},
        {ChartEnableDisable::getTag(), &Store::enableDisable},
        {RemoveChart::getTag(), &Store::removeChart},
        {UnscheduleDownload::getTag(), &Store::unscheduleDownload},
        {ScheduleDownload::getTag(), &Store::scheduleDownload},
        {Install::getTag(), &Store::install},
        {SyncSD::getTag(), &Store::syncSD},
        {TotalSpaceSD::getTag(), &Store::totalSpaceSD},
        {RegisterChart::getTag(), &Store::registerChart},
        {VoucherOps::getTag(), &Store::voucherOps},
        {DownloadWeatherData::getTag(), &Store::weatherData},
        // Dealer notices get no answer.
        {SignalDealerOperationStatus::getTag(), [](Store&, const Request&) {}},
        {DealerAccountCleanup::getTag(), [](Store&, const Request&) {}},
    };
    return table;
}

void Store::serve(const Request& request) {
    auto it = handlers().find(request.getType());
    if (it != handlers().end()) it->second(*this, request);
    else defaultAnswer(request);
}

void Store::defaultAnswer(const Request& request) {
    if (Response* response = Responses::create(request.getType(), request.getID())) post_(response);
    else Pexo::Logger::instance().log(3, TAG, "No answer for request " + request.getType());
}

const Json* Store::findProduct(const std::string& code) const {
    auto products = catalogue_.find("products");
    if (products == catalogue_.end() || !products->is_array()) return nullptr;
    for (const Json& product : *products)
        if (product.is_object() && text(product, "code") == code) return &product;
    return nullptr;
}

// The account is checked against the catalogue's accounts: a known user with another
// password is refused; an unknown or empty user is accepted without a token.
void Store::applySettings(const Request& request) {
    const DrovaneSettings& settings = as<Requests::ApplySettings>(request).getSettings();
    auto* response = answer<Responses::ApplySettings>(request);
    token_.clear();
    auto accounts = catalogue_.find("accounts");
    if (accounts != catalogue_.end() && accounts->is_array() && !settings.getUsername().empty()) {
        for (const Json& account : *accounts) {
            if (!account.is_object() || text(account, "user") != settings.getUsername()) continue;
            if (text(account, "password") == settings.getPassword()) {
                token_ = text(account, "token");
            } else {
                response->setError(Error("auth_error_invalid_credentials", "Invalid user name or password"));
            }
        }
    }
    response->setToken(token_);
    DrovaneContext& context = DrovaneContext::instance();
    context.acquire();
    context.setSettings(settings);
    context.release();
    post_(response);
}

void Store::init(const Request& request) {
    auto* response = answer<Responses::Init>(request);
    auto background = catalogue_.find("background");
    if (background != catalogue_.end() && background->is_object()) {
        response->setBgProduct(ProductIdentifier(text(*background, "code"), "download", ""));
        response->setBackgroundPath(text(*background, "path"));
    }
    std::vector<Product::Info> installed;
    auto products = catalogue_.find("products");
    if (products != catalogue_.end() && products->is_array()) {
        for (const Json& product : *products) {
            if (!product.is_object()) continue;
            Product::Info info(text(product, "code"), text(product, "type"), text(product, "delivery"));
            info.setName(text(product, "name"));
            info.setPath(text(product, "path"));
            installed.push_back(info);
        }
    }
    DrovaneContext& context = DrovaneContext::instance();
    context.acquire();
    context.setProducts(installed);
    context.release();
    post_(response);
}

void Store::mapStatus(const Request& request, bool localMode) {
    auto* response = answer<Responses::MapStatus>(request);
    response->setLocalMode(localMode);
    DrovaneContext& context = DrovaneContext::instance();
    context.acquire();
    response->setDeviceName(context.getSettings().getDeviceName());
    context.release();
    response->setUpdateStatus("0");
    auto products = catalogue_.find("products");
    if (products != catalogue_.end() && products->is_array()) {
        for (const Json& product : *products) {
            if (!product.is_object()) continue;
            MapStatusProductInfo info;
            info.setCode(text(product, "code"));
            info.setName(text(product, "name"));
            info.setDescription(text(product, "description"));
            info.setPath(text(product, "path"));
            info.setStatus(text(product, "status"));
            info.setType(text(product, "type"));
            info.setDelivery(text(product, "delivery"));
            info.setValidityStatus("valid");
            info.setSyncStatus("synchronized");
            auto files = product.find("files");
            if (files != product.end() && files->is_array()) info.setTotalFiles(files->size());
            response->addProduct(info);
        }
    }
    post_(response);
}

void Store::createAccount(const Request& request) {
    const auto& create = as<Requests::CreateAccount>(request);
    auto* response = answer<Responses::CreateAccount>(request);
    response->setUsername(create.getUsername());
    response->setPassword(create.getPassword());
    response->setFacebookAccount(create.isFacebookAccount());
    response->setToken(create.getUsername().empty() ? std::string() : "T-" + create.getUsername());
    DrovaneContext& context = DrovaneContext::instance();
    context.acquire();
    response->setDeviceId(context.getSettings().getDeviceId());
    context.release();
    if (create.getUsername().empty())
        response->setError(Error("auth_error_invalid_credentials", "A user name is needed"));
    post_(response);
}

void Store::registerDevice(const Request& request) {
    auto* response = answer<Responses::RegisterDevice>(request);
    response->setToken(token_);
    post_(response);
}

void Store::unregisterDevice(const Request& request) {
    auto* response = answer<Responses::UnRegisterDevice>(request);
    response->setKordo(as<Requests::UnRegisterDevice>(request).isKordo());
    token_.clear();
    post_(response);
}

void Store::enableDisable(const Request& request) {
    const auto& change = as<Requests::ChartEnableDisable>(request);
    auto* response = answer<Responses::ChartEnableDisable>(request);
    response->setProductIdentifier(change.getProductIdentifier());
    response->setDisabled(!change.isEnable());
    if (const Json* product = findProduct(change.getProductIdentifier().getProductCode())) {
        response->setPath(text(*product, "path"));
        response->setProductType(text(*product, "type"));
    } else {
        response->setError(Error("product_not_found", "Unknown product"));
    }
    post_(response);
}

void Store::removeChart(const Request& request) {
    const auto& remove = as<Requests::RemoveChart>(request);
    auto* response = answer<Responses::RemoveChart>(request);
    response->setProductIdentifier(remove.getProductIdentifier());
    if (const Json* product = findProduct(remove.getProductIdentifier().getProductCode())) {
        response->setPath(text(*product, "path"));
        response->setProductType(text(*product, "type"));
    } else {
        response->setError(Error("product_not_found", "Unknown product"));
    }
    post_(response);
}

void Store::unscheduleDownload(const Request& request) {
    auto* response = answer<Responses::UnscheduleDownload>(request);
    response->setProductIdentifier(as<Requests::UnscheduleDownload>(request).getProductIdentifier());
    response->setStatus("paused");
    post_(response);
}

void Store::scheduleDownload(const Request& request) {
    const auto& schedule = as<Requests::ScheduleDownload>(request);
    auto* response = answer<Responses::ScheduleDownload>(request);
    response->setProductIdentifier(schedule.getProductIdentifier());
    if (!findProduct(schedule.getProductIdentifier().getProductCode()))
        response->setError(Error("product_not_found", "Unknown product"));
    post_(response);
}

void Store::install(const Request& request) {
    const auto& install = as<Requests::Install>(request);
    auto* response = answer<Responses::Install>(request);
    response->setProductIdentifier(install.getProductIdentifier());
    if (const Json* product = findProduct(install.getProductIdentifier().getProductCode())) {
        response->setPath(text(*product, "path"));
        response->setProductType(text(*product, "type"));
    } else {
        response->setError(Error("product_not_found", "Unknown product"));
    }
    post_(response);
}

void Store::syncSD(const Request& request) {
    const auto& sync = as<Requests::SyncSD>(request);
    auto* response = answer<Responses::SyncSD>(request);
    response->setProductIdentifier(sync.getProductIdentifier());
    response->setDeviceId(sync.getSdDeviceId());
    response->setProductStatus(Error("ready", ""));
    response->setStoreUrl(text(catalogue_, "storeUrl"));
    if (const Json* product = findProduct(sync.getProductIdentifier().getProductCode())) {
        response->setName(text(*product, "name"));
        response->setDescription(text(*product, "description"));
        response->setVersion(text(*product, "version"));
    }
    post_(response);
}

void Store::totalSpaceSD(const Request& request) {
    const auto& space = as<Requests::TotalSpaceSD>(request);
    auto* response = answer<Responses::TotalSpaceSD>(request);
    response->setProductIdentifier(space.getProductIdentifier());
    response->setUsername(space.getUsername());
    response->setTotalSizeSD("0");
    post_(response);
}

void Store::registerChart(const Request& request) {
    auto* response = answer<Responses::RegisterChart>(request);
    ChartRegistrationStatusList list;
    for (const std::string& code : as<Requests::RegisterChart>(request).getChartCodes())
        list.emplace_back(code, findProduct(code) ? "registered" : "unknown");
    response->setChartRegistrationStatusList(list);
    post_(response);
}

void Store::voucherOps(const Request& request) {
    auto* response = answer<Responses::VoucherOps>(request);
    VoucherInfo voucher = as<Requests::VoucherOps>(request).getVoucherInfo();
    voucher.setStatus("valid");
    response->setVoucherInfo(voucher);
    post_(response);
}

void Store::weatherData(const Request& request) {
    auto* response = answer<Responses::DownloadWeatherData>(request);
    response->setWeatherData("{}");
    post_(response);
}

}  // namespace Drovane
