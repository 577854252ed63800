// The system's monotonic clock. Stateless; any thread.
#pragma once

namespace Gondal {

class Win32Timer {
public:
    // Milliseconds since an arbitrary fixed point, rounded to `resolution` decimal places.
    static double system(int resolution = 3);

    Win32Timer() = delete;
};

}  // namespace Gondal
