#include "Common/KordoPluginPluginState.h"

#include <mutex>
#include <vector>

#include "Common/KordoPluginDeviceManager.h"

namespace KordoPlugin {

namespace {
std::mutex instanceMutex;
std::shared_ptr<PluginState>* current = nullptr;  // never freed: safe at process exit
// States that a stuck operation still uses: kept, never freed.
std::vector<std::shared_ptr<PluginState>>* stuck = nullptr;
}  // namespace

PluginState::PluginState() : registry_(std::make_unique<DeviceManager>()) {}

PluginState::~PluginState() = default;

std::shared_ptr<PluginState> PluginState::instance() {
    // Listeners are not serialised: two first calls must still build one state.
    std::lock_guard<std::mutex> lock(instanceMutex);
    if (!current) current = new std::shared_ptr<PluginState>();
    if (!*current) current->reset(new PluginState());
    return *current;
}

void PluginState::destroy() {
    std::shared_ptr<PluginState> state;
    {
        std::lock_guard<std::mutex> lock(instanceMutex);
        if (current) state.swap(*current);
    }
    if (state && !state->registry_->stopOperationsWithin(EXIT_WAIT_MS)) {
        // Destroying it would wait for the stuck thread: the process ends without it.
        std::lock_guard<std::mutex> lock(instanceMutex);
        if (!stuck) stuck = new std::vector<std::shared_ptr<PluginState>>();
        stuck->push_back(std::move(state));
        return;
    }
    // Freed here unless a listener still holds it.
}

}  // namespace KordoPlugin
