// Small list entries of the store answers: the status of one registered chart, and the
// restore result of one purchased map.
#pragma once
#include <string>
#include <vector>

#include "Drovane/Error.h"

namespace Drovane {

class ChartRegistrationStatus {
public:
    ChartRegistrationStatus() = default;
    ChartRegistrationStatus(std::string code, std::string status)
        : code_(std::move(code)), status_(std::move(status)) {}
    const std::string& getCode() const { return code_; }
    const std::string& getStatus() const { return status_; }

private:
    std::string code_;
    std::string status_;
};
using ChartRegistrationStatusList = std::vector<ChartRegistrationStatus>;

// Result carries status (code) and description.
class MapRestoreStatus {
public:
    MapRestoreStatus() = default;
    MapRestoreStatus(std::string code, Error result) : code_(std::move(code)), result_(std::move(result)) {}
    const std::string& getCode() const { return code_; }
    const Error& getResult() const { return result_; }

private:
    std::string code_;
    Error result_;
};
using MapRestoreStatusList = std::vector<MapRestoreStatus>;

}  // namespace Drovane
