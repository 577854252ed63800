/*
 * Answers store requests on this machine from a JSON catalogue and a file of accounts. serve reads
 * the catalogue again, finds the handler for the request's tag, lets it build and post its answer,
 * and then posts the extra answers that the catalogue lists for that tag. A handler posts through
 * post_, which serve may replace for the length of one request. signedIn_ carries the account from
 * one request to the next. catalogue_, post_ and signedIn_ are used here without a lock, so
 * requests must be served one at a time, while interrupt may come from another thread.
 */
#include "Store.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>
#include <fstream>
#include <sstream>

#include "Drovane/DataFolder.h"
#include "Drovane/DrovaneContext.h"
#include "Drovane/ReleaseTimeout.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "FieldSource.h"
#include "Gondal/ProgramFolder.h"
#include "StoreSupport.h"
#include "Pexo/Logger.h"
#include "Ruvel/JsonText.h"
#include "StoreAccounts.h"
#include "StoreInstallerPath.h"

namespace Drovane {

namespace {
const char* const TAG = "Drovane::Store";
using Json = nlohmann::ordered_json;
using namespace StoreSupport;

// The longest single wait in waitFor, and so about the longest time an interruption goes unnoticed
// there.
constexpr unsigned long WAIT_SLICE_MS = 50;
}  // namespace

unsigned long releaseTimeoutMs() {
    const char* text = std::getenv("DROVANE_RELEASE_TIMEOUT_MS");
    const unsigned long value = text ? std::strtoul(text, nullptr, 10) : 0;
    // Unset, unreadable and "0" all give 60000, one minute. "1500" gives 1500, and so does
    // "1500ms", because strtoul stops at the first character that is not a digit.
    return value > 0 ? value : 60000;
}

Store::Store(Post post, IsBound isBound, ChartManager chartManager)
    : post_(std::move(post)),
      isBound_(std::move(isBound)),
      chartManager_(std::move(chartManager)),
      accounts_(new StoreAccounts(dataFolder(false) + "/DrovaneStore/accounts.json")) {
    // Makes catalogue_ an object before the first request and reports an unusable file already at
    // start.
    loadCatalogue();
}

// Ends waits and stops the lanes while the members they use still exist.
Store::~Store() { interrupt(); }

std::string Store::chartFolder() {
    DrovaneContext& context = DrovaneContext::instance();
    context.acquire();
    // Copied while the context is held, because the settings may be replaced by another request
    // once it is released.
    const std::string folder = context.getSettings().getDownloadChartPath();
    context.release();
    return folder;
}

// events_ keeps ownership of the new event; the caller gets a plain pointer and must not delete
// it.
Gondal::Win32Event* Store::newEvent() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    events_.emplace_back(new Gondal::Win32Event(true, false));
    return events_.back().get();
}

bool Store::interrupted() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return interrupted_;
}

// True only when the event was set; a timeout and an interruption both give false. It waits in
// slices so that it can look at the interruption flag in between. The deadline is tested only
// before a slice, so a timeout of 120 ms can take about 150, and a timeout of 0 returns false
// without looking at the event.
bool Store::waitFor(Gondal::Win32Event& event, unsigned long timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // Tested before the flag, so an event that is already set still counts when the store is
        // being interrupted.
        if (event.wait(WAIT_SLICE_MS)) return true;
        if (interrupted()) return false;
    }
    return false;
}

std::string Store::catalogueFolder() {
    const char* folder = std::getenv("DROVANE_STORE_DIR");
    // An empty variable counts as unset, and the folder shipped with the program is used.
    return (folder && *folder) ? std::string(folder) : Gondal::shippedFolder() + "/store";
}

void Store::loadCatalogue() {
    const std::string path = catalogueFolder() + "/catalogue.json";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    catalogue_ = Ruvel::parseJsonOrDiscarded(text.str());
    // Covers a file that cannot be opened, text that is not JSON, and JSON whose top level is not
    // an object, such as an array.
    if (!in || catalogue_.is_discarded() || !catalogue_.is_object()) {
        // unusable_ holds the path reported last, so a missing catalogue is logged once and not
        // with every request. A good load clears it, and a later failure is logged again.
        if (path != unusable_) Pexo::Logger::instance().log(6, TAG, "No usable store catalogue at " + path);
        unusable_ = path;
        // Handlers can call find on catalogue_ without testing its type, because it is an object
        // after every load.
        catalogue_ = Json::object();
    } else {
        unusable_.clear();
    }
}

void Store::interrupt() {
    {
        // The lock ends with this block. lanes_.stop() below runs without it, since work that
        // calls interrupted() needs the same mutex to notice the end.
        std::lock_guard<std::mutex> lock(stateMutex_);
        interrupted_ = true;
    }
    stateChanged_.notify_all();
    lanes_.stop();
}

// Each entry is called with the store and the request, which fits both a member function and a
// lambda. The four status requests share mapStatus and differ only in its local flag. A tag that
// is not in the table goes to defaultAnswer.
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
             // The wrapper goes around whatever post_ is at this moment, so an error forced by
             // serve still applies to the answers of an installation.
             s.install(r);
         }},
        {Resume::getTag(), &Store::resume},
        {DeleteOldCharts::getTag(), &Store::deleteOldCharts},
        {SyncSD::getTag(), &Store::syncSD},
        {TotalSpaceSD::getTag(), &Store::totalSpaceSD},
        {RegisterChart::getTag(), &Store::registerChart},
        {VoucherOps::getTag(), &Store::voucherOps},
        {DownloadWeatherData::getTag(), &Store::weatherData},
        // Dealer notices get no answer.
        {SignalDealerOperationStatus::getTag(), [](Store&, const Request&) {}},
        {DealerAccountCleanup::getTag(), &Store::dealerCleanup},
    };
    return table;
}

// The catalogue is read again for every request, so a test can change it between two.
// Its "errors" member ({"<request tag>": {"code", "descr"}}) gives every answer of such a
// request that error instead of its own.
void Store::serve(const Request& request) {
    // A dealer notice, sent at the end of every card operation, gets no answer: the
    // catalogue is not read for it.
    if (request.getType() == Requests::SignalDealerOperationStatus::getTag()) return;
    loadCatalogue();
    // Puts post_ back on every way out, also when something throws, so a replacement made for one
    // request cannot reach the next.
    struct Restore {
        Post& target;
        Post saved;
        ~Restore() { target = saved; }
    } restore{post_, post_};
    // The original function, kept for the scripted answers: an error forced for the request is not
    // applied to them.
    const Post post = post_;
    auto errors = catalogue_.find("errors");
    if (errors != catalogue_.end() && errors->is_object() && errors->contains(request.getType())) {
        const Json& forced = (*errors)[request.getType()];
        // An entry that is not an object is enough to force a failure: {"Init": true} gives the
        // code "fail" with an empty description, while {"Init": {"code": "x", "descr": "y"}} gives
        // x and y.
        const Error error(forced.is_object() ? text(forced, "code") : std::string("fail"),
                          forced.is_object() ? text(forced, "descr") : std::string());
        // post and error are captured by value, so a copy of this function still works after serve
        // has returned. The error is set last, just before posting, and overrides the one the
        // handler chose.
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
        // Null when no response has the tag of the request. The failure goes out through post_, so
        // a forced error replaces this one as well.
        if (Response* response = Responses::create(request.getType(), request.getID())) {
            response->setError(Error("fail", "Unexpected exception"));
            post_(response);
        }
    }
    // Runs after the handler has returned, also when it threw and the failure was answered above.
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
        // Only an unsigned number is taken as the identifier. A negative number or a string is
        // ignored and the request's own identifier is used; 0 is a number like any other and is
        // taken.
        const Kavel::EventIdentifier id(entry.contains("id") && entry["id"].is_number_unsigned()
                                            ? entry["id"].get<unsigned long>()
                                            : request.getID().getValue());
        Response* response = Responses::create(text(entry, "tag"), id);
        // An unknown tag skips this entry only; the following ones are still sent.
        if (!response) {
            Pexo::Logger::instance().log(3, TAG, "Catalogue names an unknown answer " + text(entry, "tag"));
            continue;
        }
        // A lasting object for entries without "fields". Both branches of the choice below are
        // then existing objects, and FieldSource is handed a reference and not a temporary.
        static const Json none = Json::object();
        response->readFields(FieldSource(entry.contains("fields") ? entry["fields"] : none));
        post(response);
    }
}

// Posts a response of the request's own tag with its fields as constructed. When there is no such
// response, the request is only logged.
void Store::defaultAnswer(const Request& request) {
    if (Response* response = Responses::create(request.getType(), request.getID())) post_(response);
    else Pexo::Logger::instance().log(3, TAG, "No answer for request " + request.getType());
}

// The pointer leads into catalogue_ and holds only until the next loadCatalogue, so it must not be
// kept beyond the current request. When a code appears twice, the first product wins.
const Json* Store::findProduct(const std::string& code) const {
    auto products = catalogue_.find("products");
    if (products == catalogue_.end() || !products->is_array()) return nullptr;
    for (const Json& product : *products)
        if (product.is_object() && text(product, "code") == code) return &product;
    return nullptr;
}

namespace {
// The settings' device, as the store knows this machine.
std::string deviceId() {
    DrovaneContext& context = DrovaneContext::instance();
    context.acquire();
    const std::string device = context.getSettings().getDeviceId();
    context.release();
    return device;
}

const Error UNKNOWN_USER("auth_error", "Unknown user name");
const Error WRONG_PASSWORD("auth_error_invalid_credentials", "Wrong password");
}  // namespace

// Signs the settings' account in: an account of the catalogue (made at the store) or one
// made through this device. Empty settings sign nobody in and are no error: the program
// applies them at start before any account exists.
void Store::applySettings(const Request& request) {
    const DrovaneSettings& settings = as<Requests::ApplySettings>(request).getSettings();
    auto response = answer<Responses::ApplySettings>(request);
    DrovaneContext& context = DrovaneContext::instance();
    context.acquire();
    // The settings are stored before the login is checked, so they apply even when signing in
    // fails.
    context.setSettings(settings);
    context.setDictionaryDownloadPath(text(catalogue_, "dictionaryDownloadPath"));
    context.release();
    // Cleared first, so a failed login or empty settings leave nobody signed in, whoever was
    // before.
    signedIn_.clear();
    const std::string& user = settings.getUsername();
    std::string token;
    // The catalogue is asked first: an account there hides one of the same name made through this
    // device.
    if (const Json* account = catalogueAccount(catalogue_, user)) {
        if (text(*account, "password") == settings.getPassword()) token = text(*account, "token");
        else response->setError(WRONG_PASSWORD);
    } else if (!user.empty()) {
        switch (accounts_->check(user, settings.getPassword())) {
        case StoreAccounts::Login::OK: token = accounts_->token(user, settings.getDeviceId()); break;
        case StoreAccounts::Login::UNKNOWN_USER: response->setError(UNKNOWN_USER); break;
        case StoreAccounts::Login::WRONG_PASSWORD: response->setError(WRONG_PASSWORD); break;
        }
    }
    // The token decides: without one, signedIn_ stays empty.
    if (!token.empty()) signedIn_ = user;
    response->setToken(token);
    post_(response.release());
}

void Store::init(const Request& request) {
    auto response = answer<Responses::Init>(request);
    auto background = catalogue_.find("background");
    // The background is optional; without it the response keeps its default product and path.
    if (background != catalogue_.end() && background->is_object()) {
        response->setBgProduct(ProductIdentifier(text(*background, "code"), "download", ""));
        response->setBackgroundPath(text(*background, "path"));
    }
    std::vector<Product::Info> installed;
    auto products = catalogue_.find("products");
    if (products != catalogue_.end() && products->is_array()) {
        for (const Json& product : *products) {
            // Entries that are not objects are passed over, here and in mapStatus, so one bad
            // entry does not spoil the list.
            if (!product.is_object()) continue;
            Product::Info info(text(product, "code"), text(product, "type"), text(product, "delivery"));
            info.setName(text(product, "name"));
            info.setPath(text(product, "path"));
            installed.push_back(info);
        }
    }
    DrovaneContext& context = DrovaneContext::instance();
    context.acquire();
    // The list is built before the context is acquired, so the context is held only for this call.
    context.setProducts(installed);
    context.release();
    post_(response.release());
}

void Store::mapStatus(const Request& request, bool localMode) {
    // All four status requests are answered with the MapStatus response and not with one named
    // after the request; the local flag tells the reader which kind was asked for.
    auto response = answer<Responses::MapStatus>(request);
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
            // Validity and sync status are the same for every product, whatever the catalogue
            // contains.
            info.setValidityStatus("valid");
            info.setSyncStatus("synchronized");
            auto files = product.find("files");
            // Without a "files" array the count stays at the record's default.
            if (files != product.end() && files->is_array()) info.setTotalFiles(files->size());
            response->addProduct(info);
        }
    }
    post_(response.release());
}

// Makes an account at the store, signed in on this device.
void Store::createAccount(const Request& request) {
    const auto& create = as<Requests::CreateAccount>(request);
    auto response = answer<Responses::CreateAccount>(request);
    const std::string& user = create.getUsername();
    response->setUsername(user);
    response->setPassword(create.getPassword());
    response->setFacebookAccount(create.isFacebookAccount());
    const std::string device = deviceId();
    response->setDeviceId(device);
    // An empty name and a name of the catalogue are marked as taken without asking accounts_, so
    // nothing is stored for them. The empty name is then picked out first below, to get a message
    // of its own.
    const auto made = user.empty() || catalogueAccount(catalogue_, user)
                          ? StoreAccounts::Made::TAKEN
                          : accounts_->create(user, create.getPassword());
    if (user.empty()) {
        response->setError(Error("auth_error_invalid_credentials", "A user name is needed"));
    } else if (made == StoreAccounts::Made::TAKEN) {
        response->setError(Error("auth_error", "The account cannot be made: the user name is taken"));
    } else if (made == StoreAccounts::Made::NOT_SAVED) {
        response->setError(Error("auth_error_invalid_credentials", "The account cannot be kept"));
    } else {
        // Only a successful creation signs the user in; after a failure signedIn_ stays as it was.
        response->setToken(accounts_->token(user, device));
        signedIn_ = user;
    }
    post_(response.release());
}

// The token of the signed-in account for this device.
void Store::registerDevice(const Request& request) {
    auto response = answer<Responses::RegisterDevice>(request);
    // A catalogue account has its token written in the catalogue, while an account made through
    // this device gets one from accounts_ for this device.
    if (const Json* account = catalogueAccount(catalogue_, signedIn_)) {
        response->setToken(text(*account, "token"));
    } else if (!signedIn_.empty() && accounts_->exists(signedIn_)) {
        response->setToken(accounts_->token(signedIn_, deviceId()));
    } else {
        response->setError(Error("auth_error", "No account is signed in"));
    }
    post_(response.release());
}

// Ends the signed-in account's token for this device; the account stays.
void Store::unregisterDevice(const Request& request) {
    auto response = answer<Responses::UnRegisterDevice>(request);
    response->setKordo(as<Requests::UnRegisterDevice>(request).isKordo());
    // Has to come before signedIn_ is cleared, as it needs the name. With nobody signed in there
    // is nothing to end, and the request is still answered without an error.
    if (!signedIn_.empty()) accounts_->endToken(signedIn_, deviceId());
    signedIn_.clear();
    post_(response.release());
}

void Store::enableDisable(const Request& request) {
    const auto& change = as<Requests::ChartEnableDisable>(request);
    auto response = answer<Responses::ChartEnableDisable>(request);
    response->setProductIdentifier(change.getProductIdentifier());
    // The request says enable and the response says disabled, so the flag is turned round:
    // enabling answers false. The catalogue itself is not changed, and a later status request
    // still reports the status written there.
    response->setDisabled(!change.isEnable());
    if (const Json* product = findProduct(change.getProductIdentifier().getProductCode())) {
        response->setPath(text(*product, "path"));
        response->setProductType(text(*product, "type"));
    } else {
        response->setError(Error("product_not_found", "Unknown product"));
    }
    post_(response.release());
}

void Store::registerChart(const Request& request) {
    auto response = answer<Responses::RegisterChart>(request);
    ChartRegistrationStatusList list;
    // One entry per requested code, in the same order and with repeats kept. An unknown code is
    // marked in its own entry and does not make the whole answer an error.
    for (const std::string& code : as<Requests::RegisterChart>(request).getChartCodes())
        list.emplace_back(code, findProduct(code) ? "registered" : "unknown");
    response->setChartRegistrationStatusList(list);
    post_(response.release());
}

void Store::voucherOps(const Request& request) {
    auto response = answer<Responses::VoucherOps>(request);
    // A copy of the request's voucher: the answer returns its fields unchanged except for the
    // status, which is set to "valid" whatever it was.
    VoucherInfo voucher = as<Requests::VoucherOps>(request).getVoucherInfo();
    voucher.setStatus("valid");
    response->setVoucherInfo(voucher);
    post_(response.release());
}

void Store::weatherData(const Request& request) {
    auto response = answer<Responses::DownloadWeatherData>(request);
    // An empty JSON object as text, so a reader that parses the data gets an object without
    // entries.
    response->setWeatherData("{}");
    post_(response.release());
}

// A dealer's account is cleaned up by having the card plug-in remove every chart (and the
// weather cache): it asks for an unscheduling and a removal of each chart, which come back
// here as requests. The notice gets no answer.
void Store::dealerCleanup(const Request&) {
    // chartManager_ may be an empty function, and calling that would throw, so it is tested first.
    // No function and no chart management both end in the log entry below.
    ChartManagement* management = chartManager_ ? chartManager_() : nullptr;
    if (!management) {
        Pexo::Logger::instance().log(3, TAG, "Dealer clean-up: no card plug-in to remove the charts");
        return;
    }
    management->removeAll();
}

}  // namespace Drovane
