// The plug-in's one export. The core library loads the library through pluma and calls it
// once; it registers one provider per card operation, in a fixed order. It is also the
// plug-in's composition root: the device backend is chosen here and nowhere deeper.
#include "Common/KordoPluginPluginState.h"
#include "Common/KordoPluginProviders.h"
#include "kordox64/Kordox64.h"
#include "pluma/Host.h"
#include "usbsim/KordoUsbSim.h"

extern "C" __attribute__((visibility("default"))) bool connectToPlumaHost(pluma::Host& host) {
    // On this platform the programmer's driver runs in this process, over the simulated USB
    // bus with the programmers KORDO_USB_SIM describes (none without it); started before any
    // device enumerator looks for the driver's links.
    usbsim::ProgrammerMachine::startFromEnvironment(kordox64::DriverEntry);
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
