// The simulated chart store behind every request that is not a card operation. Its
// catalogue (accounts, products, background chart, an update) is the folder named by
// DROVANE_STORE_DIR, or the sample catalogue shipped with the library. Each request gets
// the response kind its handler gives (by default the one of the same name) with the
// request's identifier and a success error. Downloads copy the product's files from the
// catalogue's "files" folder into the chart folder with a progress answer per file;
// installs and removals hold on a release event that the main program signals. Runs on
// the hub's worker thread; owned by the hub.
#pragma once
#include <condition_variable>
#include <deque>
#include <memory>
#include <set>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "Drovane/Request.h"
#include "Drovane/Response.h"
#include "Gondal/Win32Event.h"

namespace Drovane {

class Store {
public:
    using Post = std::function<void(Response*)>;
    // Whether any listener is bound to a tag: nobody can release a chart otherwise.
    using IsBound = std::function<bool(const std::string&)>;

    Store(Post post, IsBound isBound);

    void serve(const Request& request);
    // Wakes and ends every wait of a running chain; later waits return at once.
    void interrupt();

    // The catalogue folder in use.
    static std::string catalogueFolder();

private:
    using Handler = std::function<void(Store&, const Request&)>;
    static const std::map<std::string, Handler>& handlers();

    void loadCatalogue();
    void postScripted(const Request& request, const Post& post);
    // A new response of the kind named tag for request, success by default.
    template <typename T>
    T* answer(const Request& request) {
        return new T(request.getID());
    }

    // Handlers.
    void applySettings(const Request& request);
    void init(const Request& request);
    void mapStatus(const Request& request, bool localMode);
    void createAccount(const Request& request);
    void registerDevice(const Request& request);
    void unregisterDevice(const Request& request);
    void enableDisable(const Request& request);
    void removeChart(const Request& request);
    void unscheduleDownload(const Request& request);
    void scheduleDownload(const Request& request);
    void install(const Request& request);
    void syncSD(const Request& request);
    void totalSpaceSD(const Request& request);
    void registerChart(const Request& request);
    void voucherOps(const Request& request);
    void weatherData(const Request& request);
    void defaultAnswer(const Request& request);

    const nlohmann::ordered_json* findProduct(const std::string& code) const;
    // The chart folder of the settings last applied ("" before any).
    static std::string chartFolder();
    // A new core event, kept as long as the store (a listener may signal it late).
    Gondal::Win32Event* newEvent();
    // Waits until event is signalled: false on time-out or interrupt.
    bool waitFor(Gondal::Win32Event& event, unsigned long timeoutMs);

    Post post_;
    IsBound isBound_;
    nlohmann::ordered_json catalogue_;
    std::string unusable_;  // catalogue path last found unusable (logged once)
    std::string token_;  // of the account last applied

    std::mutex waitMutex_;
    std::condition_variable waitCond_;
    bool interrupted_ = false;
    std::deque<std::unique_ptr<Gondal::Win32Event>> events_;
    std::set<std::string> installed_;  // product codes installed by this store
};

}  // namespace Drovane
