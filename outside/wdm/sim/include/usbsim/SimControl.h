// The control channel of the simulated programmers: a Unix stream socket on which tests
// send one command a line and read one answer a line ("ok" or "error <why>"), so that they
// can plug, unplug and upset programmers while the process that hosts the plug-in runs.
// Started once per process by ProgrammerMachine::startFromEnvironment when
// KORDO_USB_SIM_CONTROL names the socket; absent otherwise.
#pragma once

#include <functional>
#include <string>

namespace usbsim {

class SimControl {
public:
    using Handler = std::function<std::string(const std::string& line)>;

    // Binds the socket at path (an old socket file there is replaced; mode 0600) and
    // serves it on a thread of its own, one connection at a time, until the process ends.
    // False when the socket cannot be made.
    static bool start(const std::string& path, Handler handler);

    // Client side for tests: sends one command and answers the reply line ("" when the
    // socket does not answer).
    static std::string send(const std::string& path, const std::string& line);
};

}  // namespace usbsim
