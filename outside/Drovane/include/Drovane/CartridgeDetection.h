// File-name helpers of the core library that the card plug-in uses.
#pragma once
#include "Drovane/Api.h"
#include <string>

namespace Drovane {
namespace CartridgeDetection {

class DROVANE_API FileHelper {
public:
    // The folder of a file path: everything before its last "\" or "/" ("" when none).
    static std::string getDirectoryFromFile(const std::string& path);
};

}  // namespace CartridgeDetection
}  // namespace Drovane
