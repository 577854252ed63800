// The plug-in's one process-wide state: the state lock and the device registry. Built on
// the first call of instance() from any listener thread (once, also when two first calls
// race). destroy() runs when the library unloads; a listener still inside a call keeps the
// state it holds alive until it returns, and the last holder frees it.
#pragma once
#include <memory>

#include "Common/KordoPluginCriticalSection.h"

namespace KordoPlugin {

class DeviceManager;

class PluginState {
public:
    static std::shared_ptr<PluginState> instance();
    // Drops the process-wide reference; the registry goes (ending every running operation)
    // with the last holder. A later instance() builds a new state. Ends in bounded time:
    // an operation that does not end within EXIT_WAIT_MS of its stop (a thread stuck in
    // the system) keeps the whole state alive for ever instead of being waited for.
    static void destroy();
    static constexpr unsigned long EXIT_WAIT_MS = 5000;

    // Serialises refreshes: held by the list-devices listener around refresh and answer.
    CriticalSection_T& getLock() { return lock_; }
    DeviceManager& getDeviceManager() { return *registry_; }

    ~PluginState();

private:
    PluginState();
    CriticalSection_T lock_;
    std::unique_ptr<DeviceManager> registry_;
};

}  // namespace KordoPlugin
