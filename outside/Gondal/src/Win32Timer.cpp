/*
 * Reads the monotonic clock in milliseconds, cut down to a chosen number of decimals.
 */
#include "Gondal/Win32Timer.h"

#include <time.h>

#include <cmath>

namespace Gondal {

double Win32Timer::system(int resolution) {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    double ms = static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
    if (resolution < 0) resolution = 0;
    if (resolution > 6) resolution = 6;
    double scale = std::pow(10.0, resolution);
    // With resolution 1, 12.39 becomes floor(123.9) / 10 = 12.3.
    return std::floor(ms * scale) / scale;
}

}  // namespace Gondal
