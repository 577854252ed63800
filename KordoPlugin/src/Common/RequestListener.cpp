/*
 * Common base of the request listeners: it sends responses through an event manager and removes
 * the plugin's charts and weather file. Chart removal reads the product list from the shared
 * DrovaneContext between acquire() and release(), then submits requests to the host. The weather
 * file is deleted directly from disk while the context is held.
 */
#include "Common/RequestListener.h"

#include "Common/KordoPluginFileUtils.h"
#include "Drovane/Drovane.h"
#include "Drovane/DrovaneContext.h"
#include "Drovane/Requests.h"
#include "Gondal/Exception.h"
#include "Pexo/Logger.h"

namespace Drovane::EventListeners {

namespace {
const char* const TAG_REMOVE_ALL = "Drovane::EventListeners::RequestListener::removeAllCharts";
const char* const TAG_REMOVE = "Drovane::EventListeners::RequestListener::removeCharts";
const char* const TAG_WEATHER = "Drovane::EventListeners::RequestListener::removeWeatherDescriptor";
}  // namespace

// The event manager is kept as given and used without a null check, so it must be valid whenever
// sendResponse() is called.
RequestListener::RequestListener(const std::string& name, Kavel::PriorityEventManager* eventManager)
    : Kavel::EventListener(name), eventManager_(eventManager) {}

RequestListener::~RequestListener() = default;

void RequestListener::sendResponse(Kavel::Event* response) { eventManager_->pushEvent(response); }

void RequestListener::removeAll() {
    removeWeatherDescriptor();
    removeAllCharts();
}

void RequestListener::removeExpiredCharts() {}

// Works in two phases: collect the identifiers of the products of type "chart" while the context
// is held, then pass the list to removeCharts() once it is released.
void RequestListener::removeAllCharts() {
    std::list<ProductIdentifier> identifiers;
    DrovaneContext& context = DrovaneContext::instance();
    context.acquire();
    try {
        for (std::size_t i = 0; i < context.products(DrovaneContext::ROLE_PLUGIN); ++i) {
            const Product::Info info = context.getProductInfo(DrovaneContext::ROLE_PLUGIN, i);
            Pexo::Logger::instance().log(3, TAG_REMOVE_ALL, " test " + info.getProductCode());
            if (info.getProductType() == "chart")
                identifiers.emplace_back(info.getProductCode(), info.getDelivery(), "");
        }
    } catch (...) {
        // acquire() is paired by hand, so the error path must release the context too before
        // passing the exception on.
        context.release();
        throw;
    }
    context.release();
    // Submitted outside the context lock.
    removeCharts(identifiers);
}

// Submits two requests for each product, first to unschedule its download and then to remove the
// chart. Without a host the loop only writes the log lines, and an empty list does nothing.
void RequestListener::removeCharts(std::list<ProductIdentifier>& identifiers) {
    for (const auto& identifier : identifiers) {
        Pexo::Logger::instance().log(1, TAG_REMOVE, " unsched/remove code: " + identifier.toString());
        Requests::UnscheduleDownload unschedule;
        unschedule.setProductIdentifier(identifier);
        unschedule.setFlags(1);
        if (host_) host_->submit(unschedule);
        Requests::RemoveChart remove;
        remove.setProductIdentifier(identifier);
        remove.setFlags(1);
        if (host_) host_->submit(remove);
    }
}

void RequestListener::removeWeatherDescriptor() {
    Pexo::Logger::instance().log(1, TAG_WEATHER, "Removing weather cache file.");
    DrovaneContext& context = DrovaneContext::instance();
    context.acquire();
    try {
        const std::string path = context.getWeatherDescriptor().getPath();
        // Without a weather path the companions would be ".bak" and ".lock" in the working
        // folder, which are not ours to delete.
        if (!path.empty()) {
            // The companions are named by appending to the full path: "wx.dat" goes with
            // "wx.dat.bak" and "wx.dat.lock". If one deletion throws, the ones after it are
            // skipped.
            KordoPlugin::deleteFile(path);
            KordoPlugin::deleteFile(path + ".bak");
            KordoPlugin::deleteFile(path + ".lock");
        }
    } catch (const Gondal::FileSystemException& e) {
        // A file system error is logged and not passed on, so removeAll() still goes on to the
        // charts.
        Pexo::Logger::instance().logTagf(6, TAG_WEATHER, "Unable to remove weather cache file: error %s.",
                                         e.getDescription().c_str());
    }
    context.release();
}

}  // namespace Drovane::EventListeners
