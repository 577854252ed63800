// List of texts used by requests and records (paths, file names, chart codes).
#pragma once
#include <string>
#include <vector>

namespace Drovane {
using StringList = std::vector<std::string>;
}
