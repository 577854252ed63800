/*
 * Carries an error's message with the file, function and line given to the constructor, and
 * defines the destructors of the exception types.
 */
#include "Gondal/Exception.h"

#include <utility>

namespace Gondal {

Exception::Exception(std::string message, std::string file, std::string function, int line)
    : message_(std::move(message)), file_(std::move(file)), function_(std::move(function)), line_(line) {}

Exception::~Exception() = default;

// Joins the four parts with line breaks, the line number last and without a closing break.
std::string Exception::getDescription() const {
    return message_ + "\n" + file_ + "\n" + function_ + "\n" + std::to_string(line_);
}

SocketException::~SocketException() = default;
StreamNotReadyException::~StreamNotReadyException() = default;
StreamAlreadyOpenException::~StreamAlreadyOpenException() = default;
FileSystemException::~FileSystemException() = default;
ThreadException::~ThreadException() = default;

}  // namespace Gondal
