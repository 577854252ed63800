// The platform library's exception family. Thrown by value, caught by reference.
#pragma once
#include <exception>
#include <string>

namespace Gondal {

// An error with where it happened: message, source file, function and line.
class Exception : public std::exception {
public:
    explicit Exception(std::string message, std::string file = std::string(),
                       std::string function = std::string(), int line = 0);
    ~Exception() override;

    const std::string& getMessage() const { return message_; }
    const std::string& getFile() const { return file_; }
    const std::string& getFunction() const { return function_; }
    int getLine() const { return line_; }

    // message "\n" file "\n" function "\n" line
    std::string getDescription() const;
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
    std::string file_;
    std::string function_;
    int line_;
};

#define GONDAL_DECLARE_EXCEPTION(Name, Base)   \
    class Name : public Base {                 \
    public:                                    \
        using BaseType = Base;                 \
        using BaseType::BaseType;              \
        ~Name() override;                      \
    };

GONDAL_DECLARE_EXCEPTION(SocketException, Exception)
GONDAL_DECLARE_EXCEPTION(StreamNotReadyException, Exception)
GONDAL_DECLARE_EXCEPTION(StreamAlreadyOpenException, Exception)
GONDAL_DECLARE_EXCEPTION(FileSystemException, Exception)
GONDAL_DECLARE_EXCEPTION(ThreadException, Exception)

}  // namespace Gondal

// Throws Type(message) with the current file, function and line.
#define GONDAL_THROW(Type, message) throw Type((message), __FILE__, __func__, __LINE__)
