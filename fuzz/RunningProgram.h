// The main program (Root) started once in the fuzzing process, in a private data folder
// with an empty drive table, so that inputs reach its real servers over loopback sockets.
#pragma once
#include <string>

namespace FuzzSupport {

struct Ports {
    unsigned short web = 0;
    unsigned short app = 0;
};

// Starts Root on its own thread at the first call and waits until both servers listen.
const Ports& runningProgram();

// Connects to 127.0.0.1:port, sends the bytes, closes the sending side and reads until
// the program closes the connection. Answers what was read.
std::string exchange(unsigned short port, const std::string& bytes);

}  // namespace FuzzSupport
