// Result code and description of a core-library answer. A default-built error has the
// code "success", meaning no error. Plain value, copied freely.
#pragma once
#include "Drovane/Api.h"
#include <string>

namespace Drovane {

class DROVANE_API Error {
public:
    // Known where the header is read: a success needs no length count at run time.
    static constexpr const char* SUCCESS = "success";

    Error() : code_(SUCCESS) {}
    Error(std::string code, std::string descr) : code_(std::move(code)), descr_(std::move(descr)) {}

    const std::string& getCode() const { return code_; }
    const std::string& getDescr() const { return descr_; }
    void setCode(const std::string& code) { code_ = code; }
    void setDescr(const std::string& descr) { descr_ = descr; }
    bool isSuccess() const { return code_ == SUCCESS; }

    bool operator==(const Error& other) const {
        return code_ == other.code_ && descr_ == other.descr_;
    }

private:
    std::string code_;
    std::string descr_;
};

}  // namespace Drovane
