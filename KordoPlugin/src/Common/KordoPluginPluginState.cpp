#include "Common/KordoPluginPluginState.h"

#include <mutex>

#include "Common/KordoPluginDeviceManager.h"

namespace KordoPlugin {

namespace {
std::mutex instanceMutex;
PluginState* current = nullptr;
}  // namespace

PluginState::PluginState() : registry_(std::make_unique<DeviceManager>()) {}

PluginState::~PluginState() = default;

PluginState& PluginState::instance() {
    // Listeners are not serialised: two first calls must still build one state.
    std::lock_guard<std::mutex> lock(instanceMutex);
    if (!current) current = new PluginState();
    return *current;
}

void PluginState::destroy() {
    PluginState* state = nullptr;
    {
        std::lock_guard<std::mutex> lock(instanceMutex);
        state = current;
        current = nullptr;
    }
    delete state;
}

}  // namespace KordoPlugin
