/*
 * Joins message, file, function and line number with line ends into one description at
 * construction, and defines the exception types' destructors.
 */
#include "platform/Exception.h"

Exception::Exception(const std::string& message, const std::string& file, const std::string& function, int line)
    : description_(message + "\n" + file + "\n" + function + "\n" + std::to_string(line)) {}

Exception::~Exception() = default;

namespace Exceptions {
HelmoException::~HelmoException() = default;
StartupFailure::~StartupFailure() = default;
KeyNotFound::~KeyNotFound() = default;
}  // namespace Exceptions
