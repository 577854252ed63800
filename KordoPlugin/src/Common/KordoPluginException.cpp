/*
 * Joins an exception's message, file, function and line number into one description, separated by
 * line breaks: "m", "f.cpp", "g" and 12 become four lines ending in "12". The destructors of the
 * exception types are defined here too.
 */
#include "Common/KordoPluginException.h"

namespace KordoPlugin {

Exception::Exception(const std::string& message, const std::string& file,
                     const std::string& function, uint32_t line)
    : description_(message + "\n" + file + "\n" + function + "\n" + std::to_string(line)) {}

Exception::~Exception() = default;

namespace Exceptions {
DeviceBusyException::~DeviceBusyException() = default;
UnsupportedOperationException::~UnsupportedOperationException() = default;
WrongArgument::~WrongArgument() = default;
ChecksumException::~ChecksumException() = default;
DeviceNotFoundException::~DeviceNotFoundException() = default;
TamrinDeviceException::~TamrinDeviceException() = default;
}  // namespace Exceptions

}  // namespace KordoPlugin
