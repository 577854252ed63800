#include "Store.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>
#include <fstream>
#include <sstream>

#include "Drovane/DrovaneContext.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "FieldSource.h"
#include "Pexo/Logger.h"
#include "Ruvel/JsonText.h"
#include "StoreInstallerPath.h"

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

namespace fs = std::filesystem;

// How long an install or removal waits for the main program to release the chart.
constexpr unsigned long RELEASE_WAIT_MS = 60000;
constexpr unsigned long WAIT_SLICE_MS = 50;

// A catalogue file name as a relative path that stays inside its folder ("" if it would not).
fs::path safeRelative(const std::string& name) {
    const fs::path path = fs::path(name).lexically_normal();
    if (path.empty() || path.is_absolute() || *path.begin() == "..") return fs::path();
    return path;
}

template <typename T>
const T& as(const Request& request) {
    return static_cast<const T&>(request);
}
}  // namespace

Store::Store(Post post, IsBound isBound) : post_(std::move(post)), isBound_(std::move(isBound)) {
    loadCatalogue();
}

std::string Store::chartFolder() {
    DrovaneContext& context = DrovaneContext::instance();
    context.acquire();
    const std::string folder = context.getSettings().getDownloadChartPath();
    context.release();
    return folder;
}

Gondal::Win32Event* Store::newEvent() {
    events_.emplace_back(new Gondal::Win32Event(true, false));
    return events_.back().get();
}

bool Store::waitFor(Gondal::Win32Event& event, unsigned long timeoutMs) {
    for (unsigned long waited = 0; waited < timeoutMs; waited += WAIT_SLICE_MS) {
        if (event.wait(WAIT_SLICE_MS)) return true;
        std::lock_guard<std::mutex> lock(waitMutex_);
        if (interrupted_) return false;
    }
    return false;
}

std::string Store::catalogueFolder() {
    const char* folder = std::getenv("DROVANE_STORE_DIR");
    return (folder && *folder) ? folder : DROVANE_SAMPLE_STORE_DIR;
}

void Store::loadCatalogue() {
    const std::string path = catalogueFolder() + "/catalogue.json";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    catalogue_ = Ruvel::parseJsonOrDiscarded(text.str());
    if (!in || catalogue_.is_discarded() || !catalogue_.is_object()) {
        if (path != unusable_) Pexo::Logger::instance().log(6, TAG, "No usable store catalogue at " + path);
        unusable_ = path;
        catalogue_ = Json::object();
    } else {
        unusable_.clear();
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
        {Install::getTag(),
         [](Store& s, const Request& r) {
             // serve restores post_ afterwards.
             s.post_ = withInstallerPath(s.post_, s.catalogue_, chartFolder());
             s.install(r);
         }},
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

// The catalogue is read again for every request, so a test can change it between two.
// Its "errors" member ({"<request tag>": {"code", "descr"}}) gives every answer of such a
// request that error instead of its own.
void Store::serve(const Request& request) {
    loadCatalogue();
    struct Restore {
        Post& target;
        Post saved;
        ~Restore() { target = saved; }
    } restore{post_, post_};
    const Post post = post_;
    auto errors = catalogue_.find("errors");
    if (errors != catalogue_.end() && errors->is_object() && errors->contains(request.getType())) {
        const Json& forced = (*errors)[request.getType()];
        const Error error(forced.is_object() ? text(forced, "code") : std::string("fail"),
                          forced.is_object() ? text(forced, "descr") : std::string());
        post_ = [post, error](Response* response) {
            response->setError(error);
            post(response);
        };
    }
    auto it = handlers().find(request.getType());
    try {
        if (it != handlers().end()) it->second(*this, request);
        else defaultAnswer(request);
    } catch (const std::exception& e) {
        // The asker still gets an answer, with the failure.
        Pexo::Logger::instance().log(6, TAG, "Serving " + request.getType() + " failed: " + e.what());
        if (Response* response = Responses::create(request.getType(), request.getID())) {
            response->setError(Error("fail", "Unexpected exception"));
            post_(response);
        }
    }
    postScripted(request, post);
}

// The catalogue's "after" member ({"<request tag>": [{"tag", "id", "fields"}]}) names
// answers sent after those of such a request: unsolicited ones (Move, MoveStatus,
// SystemStatus...) or extra ones. "id" defaults to the request's identifier.
void Store::postScripted(const Request& request, const Post& post) {
    auto after = catalogue_.find("after");
    if (after == catalogue_.end() || !after->is_object() || !after->contains(request.getType())) return;
    const Json& entries = (*after)[request.getType()];
    if (!entries.is_array()) return;
    for (const Json& entry : entries) {
        if (!entry.is_object()) continue;
        const Kavel::EventIdentifier id(entry.contains("id") && entry["id"].is_number_unsigned()
                                            ? entry["id"].get<unsigned long>()
                                            : request.getID().getValue());
        Response* response = Responses::create(text(entry, "tag"), id);
        if (!response) {
            Pexo::Logger::instance().log(3, TAG, "Catalogue names an unknown answer " + text(entry, "tag"));
            continue;
        }
        static const Json none = Json::object();
        response->readFields(FieldSource(entry.contains("fields") ? entry["fields"] : none));
        post(response);
    }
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
    context.setDictionaryDownloadPath(text(catalogue_, "dictionaryDownloadPath"));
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
    const ProductIdentifier& id = remove.getProductIdentifier();
    const Json* product = findProduct(id.getProductCode());
    auto* done = answer<Responses::RemoveChart>(request);
    done->setProductIdentifier(id);
    if (!product) {
        done->setError(Error("product_not_found", "Unknown product"));
        post_(done);
        return;
    }
    done->setPath(text(*product, "path"));
    done->setProductType(text(*product, "type"));
    // Clients let the chart go before its files are deleted.
    Gondal::Win32Event* release = newEvent();
    post_(new Responses::RemoveInitChart(request.getID(), id, done->getPath(), done->getProductType(), release));
    if (isBound_(Responses::RemoveInitChart::getTag()) && !waitFor(*release, RELEASE_WAIT_MS)) {
        done->setError(Error("release_timeout", "The chart was not released"));
        post_(done);
        return;
    }
    const std::string folder = chartFolder();
    auto files = product->find("files");
    if (!folder.empty() && files != product->end() && files->is_array()) {
        std::error_code ignored;
        for (const Json& file : *files) {
            const fs::path relative = file.is_string() ? safeRelative(file.get<std::string>()) : fs::path();
            if (!relative.empty()) fs::remove(fs::path(folder) / relative, ignored);
        }
    }
    installed_.erase(id.getProductCode());
    post_(done);
}

void Store::unscheduleDownload(const Request& request) {
    auto* response = answer<Responses::UnscheduleDownload>(request);
    response->setProductIdentifier(as<Requests::UnscheduleDownload>(request).getProductIdentifier());
    response->setStatus("paused");
    post_(response);
}

// Answers the scheduling, then downloads: DownloadInit with the product size, one
// DownloadProgress per file copied into the chart folder, and Download (TransportCard for
// a transport card) with an event the main program signals.
void Store::scheduleDownload(const Request& request) {
    const auto& schedule = as<Requests::ScheduleDownload>(request);
    const ProductIdentifier& id = schedule.getProductIdentifier();
    auto* scheduled = answer<Responses::ScheduleDownload>(request);
    scheduled->setProductIdentifier(id);
    const Json* product = findProduct(id.getProductCode());
    if (!product) scheduled->setError(Error("product_not_found", "Unknown product"));
    post_(scheduled);
    if (!product) return;

    const bool transport = text(*product, "type") == "transport_card";
    auto finish = [&](const Error& error) {
        if (transport) {
            post_(new Responses::TransportCard(request.getID(), id, error));
        } else {
            post_(new Responses::Download(request.getID(), id, schedule.getProgramType(), newEvent(), error));
        }
    };
    const std::string folder = chartFolder();
    if (folder.empty()) {
        finish(Error("directory_not_found", "No chart folder"));
        return;
    }
    std::vector<std::pair<fs::path, fs::path>> copies;  // source, target
    std::uint64_t size = 0;
    auto files = product->find("files");
    if (files != product->end() && files->is_array()) {
        for (const Json& file : *files) {
            if (!file.is_string()) continue;
            const fs::path relative = safeRelative(file.get<std::string>());
            const fs::path source = fs::path(catalogueFolder()) / "files" / relative;
            std::error_code error;
            const auto bytes = fs::file_size(source, error);
            if (relative.empty() || error) {
                finish(Error("file_not_found", "Missing store file " + file.get<std::string>()));
                return;
            }
            size += bytes;
            copies.emplace_back(source, fs::path(folder) / relative);
        }
    }
    post_(new Responses::DownloadInit(request.getID(), id, size, "downloading"));
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t done = 0;
    for (const auto& copy : copies) {
        std::error_code error;
        fs::create_directories(copy.second.parent_path(), error);
        const fs::path partial = copy.second.string() + ".part";
        if (!error) fs::copy_file(copy.first, partial, fs::copy_options::overwrite_existing, error);
        if (!error) fs::rename(partial, copy.second, error);
        if (error) {
            finish(Error("no left space", "Cannot write " + copy.second.string() + ": " + error.message()));
            return;
        }
        const std::uint64_t bytes = fs::file_size(copy.second, error);
        done += bytes;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const unsigned long rate = seconds > 0 ? static_cast<unsigned long>(done / seconds) : 0;
        const unsigned long eta = rate > 0 ? static_cast<unsigned long>((size - done) / rate) : 0;
        post_(new Responses::DownloadProgress(request.getID(), id, bytes, rate, eta, "downloading"));
    }
    finish(Error());
}

// InstallInit with a release event (the main program lets clients release a chart that is
// installed over), then Install once the files are in the chart folder.
void Store::install(const Request& request) {
    const auto& install = as<Requests::Install>(request);
    const ProductIdentifier& id = install.getProductIdentifier();
    const Json* product = findProduct(id.getProductCode());
    auto* done = answer<Responses::Install>(request);
    done->setProductIdentifier(id);
    if (!product) {
        done->setError(Error("product_not_found", "Unknown product"));
        post_(done);
        return;
    }
    done->setProductType(text(*product, "type"));
    done->setPath(text(*product, "path"));
    const bool first = installed_.count(id.getProductCode()) == 0;
    Gondal::Win32Event* release = newEvent();
    post_(new Responses::InstallInit(request.getID(), id, first, done->getProductType(), done->getPath(),
                                     release));
    if (isBound_(Responses::InstallInit::getTag()) && !waitFor(*release, RELEASE_WAIT_MS)) {
        done->setError(Error("release_timeout", "The chart was not released"));
        post_(done);
        return;
    }
    const std::string folder = chartFolder();
    auto files = product->find("files");
    if (files != product->end() && files->is_array()) {
        for (const Json& file : *files) {
            std::error_code error;
            if (file.is_string() && !fs::is_regular_file(fs::path(folder) / safeRelative(file.get<std::string>()), error)) {
                done->setError(Error("file_not_found", "Not downloaded: " + file.get<std::string>()));
                post_(done);
                return;
            }
        }
    }
    installed_.insert(id.getProductCode());
    post_(done);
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
