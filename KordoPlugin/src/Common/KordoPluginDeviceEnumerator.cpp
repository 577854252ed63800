/*
 * Defines the destructor of DeviceEnumerator out of line, as defaulted.
 */
#include "Common/KordoPluginDeviceEnumerator.h"

namespace KordoPlugin {

DeviceEnumerator::~DeviceEnumerator() = default;

}  // namespace KordoPlugin
