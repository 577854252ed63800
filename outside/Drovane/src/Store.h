// The simulated chart store behind every request that is not a card operation: a model of
// the store for tests, not a store. Its catalogue (accounts, products, background chart,
// an update) is the folder named by DROVANE_STORE_DIR, or the sample catalogue shipped with
// the program (Gondal::shippedFolder() + "/store"); what it learns (accounts made here, their tokens) lives in its state folder,
// the data folder's "DrovaneStore". Each request gets the response kind its handler gives
// (by default the one of the same name) with the request's identifier.
//
// Threads: serve() runs on the hub's store worker. Work on one chart (download, install,
// removal) runs on that chart's lane (ChartLanes), so a chart waiting for its release
// holds up only later work on the same chart. Downloads copy into a staging folder of the
// chart folder (".download/<code>"); an install moves the staged files into place only
// after the main program has signalled the release event. Owned by the hub.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChartLanes.h"
#include "Drovane/ChartManagement.h"
#include "Drovane/ProductIdentifier.h"
#include "Drovane/Request.h"
#include "Drovane/Response.h"
#include "Gondal/Win32Event.h"

namespace Drovane {

class StoreAccounts;

class Store {
public:
    using Post = std::function<void(Response*)>;
    // Whether any listener is bound to a tag: nobody can release a chart otherwise.
    using IsBound = std::function<bool(const std::string&)>;
    // The card plug-in's chart management, loading the plug-in if need be (null: none).
    using ChartManager = std::function<ChartManagement*()>;

    Store(Post post, IsBound isBound, ChartManager chartManager = ChartManager());
    ~Store();

    void serve(const Request& request);
    // Wakes and ends every wait and copy of a running chain, then waits for the chart
    // lanes to end; later waits return at once.
    void interrupt();

    // The catalogue folder in use.
    static std::string catalogueFolder();

private:
    using Json = nlohmann::ordered_json;
    using Handler = std::function<void(Store&, const Request&)>;
    static const std::map<std::string, Handler>& handlers();

    // One download, as a chart lane runs it again after a pause.
    struct DownloadJob {
        Kavel::EventIdentifier id;
        ProductIdentifier product;
        std::string programType;
        bool transport = false;
        std::vector<std::pair<std::filesystem::path, std::filesystem::path>> files;  // source, relative
        std::filesystem::path chartFolder;
        std::uint64_t bytesPerSecond = 0;  // 0: unpaced
        Post post;
    };
    struct DownloadState {
        DownloadJob job;
        bool running = false;
        bool pauseAsked = false;
        bool paused = false;  // stopped by a pause, staged files kept for the resume
    };

    void loadCatalogue();
    void postScripted(const Request& request, const Post& post);
    // Owned until posted: a handler that throws before its post leaks nothing.
    template <typename T>
    std::unique_ptr<T> answer(const Request& request) {
        return std::make_unique<T>(request.getID());
    }

    // Handlers (Store.cpp).
    void applySettings(const Request& request);
    void init(const Request& request);
    void mapStatus(const Request& request, bool localMode);
    void createAccount(const Request& request);
    void registerDevice(const Request& request);
    void unregisterDevice(const Request& request);
    void enableDisable(const Request& request);
    void registerChart(const Request& request);
    void voucherOps(const Request& request);
    void weatherData(const Request& request);
    void dealerCleanup(const Request& request);
    void defaultAnswer(const Request& request);
    // Chart work (StoreCharts.cpp).
    void removeChart(const Request& request);
    void unscheduleDownload(const Request& request);
    void scheduleDownload(const Request& request);
    void resume(const Request& request);
    void install(const Request& request);
    void deleteOldCharts(const Request& request);
    // On a chart lane.
    void runDownload(DownloadJob job, bool fresh);
    void runInstall(Kavel::EventIdentifier id, ProductIdentifier product, Json entry, std::string folder,
                    Post post);
    void runRemoval(Kavel::EventIdentifier id, ProductIdentifier product, Json entry, std::string folder,
                    Post post);
    using ChartWork = void (Store::*)(Kavel::EventIdentifier, ProductIdentifier, Json, std::string, Post);
    // Answers an unknown product at once; queues a known one's work on its chart's lane.
    template <class RequestT, class ResponseT>
    void queueChartWork(const Request& request, ChartWork work);
    // False when the download of code should stop (paused or interrupted) within waitMs.
    bool keepCopying(const std::string& code, unsigned long waitMs);
    // SD cards (StoreSd.cpp).
    void syncSD(const Request& request);
    void totalSpaceSD(const Request& request);
    void programCard(const ProductIdentifier& product, const Json& entry, Response& done);

    const Json* findProduct(const std::string& code) const;
    // The chart folder of the settings last applied ("" before any).
    static std::string chartFolder();
    static std::filesystem::path stagingFolder(const std::string& chartFolder, const std::string& code);
    // A new core event, kept as long as the store (a listener may signal it late).
    Gondal::Win32Event* newEvent();
    // Waits until event is signalled: false on time-out or interrupt.
    bool waitFor(Gondal::Win32Event& event, unsigned long timeoutMs);
    bool interrupted();

    // Worker thread only.
    Post post_;
    IsBound isBound_;
    ChartManager chartManager_;
    Json catalogue_;
    std::string unusable_;  // catalogue path last found unusable (logged once)
    std::unique_ptr<StoreAccounts> accounts_;
    std::string signedIn_;  // user of the account the applied settings signed in ("" none)

    // Shared with the chart lanes.
    std::mutex stateMutex_;  // everything below but lanes_
    std::condition_variable stateChanged_;
    bool interrupted_ = false;
    std::deque<std::unique_ptr<Gondal::Win32Event>> events_;
    std::set<std::string> installed_;  // product codes installed by this store
    std::map<std::string, DownloadState> downloads_;  // by product code
    ChartLanes lanes_;
};

}  // namespace Drovane
