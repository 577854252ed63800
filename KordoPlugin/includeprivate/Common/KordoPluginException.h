// The plug-in's exception family. Each throw site gives its message, its source file (as
// "..\..\src\Common\" + base name), its qualified function and its line; the listeners and
// the operation handlers turn the description into an error they report.
// Thrown by value, caught by reference. Not derived from std::exception on purpose: the
// handlers' guards catch these first and everything else as "Unexpected exception".
#pragma once
#include <cstdint>
#include <string>

namespace KordoPlugin {

class Exception {
public:
    Exception(const std::string& message, const std::string& file, const std::string& function,
              uint32_t line);
    virtual ~Exception();

    // message "\n" file "\n" function "\n" line (decimal)
    std::string getDescription() const { return description_; }

private:
    std::string description_;
};

namespace Exceptions {

#define KORDO_DECLARE_EXCEPTION(Name)    \
    class Name : public Exception {      \
    public:                              \
        using Exception::Exception;      \
        ~Name() override;                \
    };

KORDO_DECLARE_EXCEPTION(DeviceBusyException)
KORDO_DECLARE_EXCEPTION(UnsupportedOperationException)
KORDO_DECLARE_EXCEPTION(WrongArgument)
KORDO_DECLARE_EXCEPTION(ChecksumException)
KORDO_DECLARE_EXCEPTION(DeviceNotFoundException)
KORDO_DECLARE_EXCEPTION(TamrinDeviceException)

#undef KORDO_DECLARE_EXCEPTION

}  // namespace Exceptions

// Source-file text of a throw site in src/Common, e.g. KORDO_SOURCE("KordoPluginDeviceManager").
#define KORDO_SOURCE(baseName) ("..\\..\\src\\Common\\" baseName)
// Throws Type(message, file, function, current line).
#define KORDO_THROW(Type, message, file, function) \
    throw Type((message), (file), (function), static_cast<uint32_t>(__LINE__))

}  // namespace KordoPlugin
