// The download progress notice for client applications, a finished kind-1 message once
// built: {"mid":"progress","code","status","perc","trate","esttime"}, every value a text.
// Built on the stack by ResponseListeners::Download and broadcast.
#pragma once
#include <string>

#include "Tessan/Message.h"

namespace ResponseListeners {

class DownloadProgressNotify : public Tessan::Message {
public:
    DownloadProgressNotify(const std::string& code, const std::string& status, int percent,
                           unsigned long transferRate, unsigned long estimatedTime);
};

}  // namespace ResponseListeners
