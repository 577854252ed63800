// The plug-in's one export. The core library loads the library through pluma and calls it
// once; it registers one provider per card operation, in a fixed order.
#include "Common/KordoPluginPluginState.h"
#include "Common/KordoPluginProviders.h"
#include "pluma/Host.h"

extern "C" __attribute__((visibility("default"))) bool connectToPlumaHost(pluma::Host& host) {
    // The host owns what add keeps and deletes what it refuses; its answer changes nothing.
    host.add(new Drovane::KordoCancelOperationPluginProvider());
    host.add(new Drovane::KordoEnumerateDevicesPluginProvider());
    host.add(new Drovane::KordoCardInfoPluginProvider());
    host.add(new Drovane::KordoReadFilesFromCardPluginProvider());
    host.add(new Drovane::KordoCheckAvailableMapsPluginProvider());
    host.add(new Drovane::KordoChecksumCardPluginProvider());
    host.add(new Drovane::KordoVerifyCardPluginProvider());
    host.add(new Drovane::KordoEraseCardPluginProvider());
    host.add(new Drovane::KordoWriteCardPluginProvider());
    return true;
}

// At unload (or process exit) end every running operation while the code is still mapped.
__attribute__((destructor)) static void unloadKordoPlugin() { KordoPlugin::PluginState::destroy(); }
