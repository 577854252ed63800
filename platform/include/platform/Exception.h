// The main program's exception family. Thrown by value, caught by reference.
// The description is message "\n" file "\n" function "\n" line.
#pragma once
#include <exception>
#include <string>

class Exception : public std::exception {
public:
    Exception(const std::string& message, const std::string& file, const std::string& function, int line);
    ~Exception() override;

    const std::string& getDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
};

#define HELMO_DECLARE_EXCEPTION(Name, Base) \
    class Name : public Base {              \
    public:                                 \
        using BaseType = Base;              \
        using BaseType::BaseType;           \
        ~Name() override;                   \
    };

namespace Exceptions {
HELMO_DECLARE_EXCEPTION(HelmoException, ::Exception)
HELMO_DECLARE_EXCEPTION(StartupFailure, HelmoException)
HELMO_DECLARE_EXCEPTION(KeyNotFound, HelmoException)
}  // namespace Exceptions

// Throws Type(message) with the current file, function and line.
#define HELMO_THROW(Type, message) throw Type((message), __FILE__, __func__, __LINE__)
