// The browser's "readfilesfromcard": reads the byte ranges from the body, opens the
// progress record and submits the read. The ranges together may ask for MAX_READ_BYTES at
// most: the whole answer is held in memory, several times over, before it is written.
// Created and bound by Root; runs on the web server's thread that delivers the command.
#pragma once
#include <cstdint>

#include "RequestListeners/CardCommandListener.h"

namespace RequestListeners {

class ReadFilesFromCard : public CardCommandListener {
public:
    ReadFilesFromCard();
    static constexpr std::uint64_t MAX_READ_BYTES = 256u * 1024u * 1024u;

protected:
    void handle(const WebServerEvent& event) override;
};

}  // namespace RequestListeners
