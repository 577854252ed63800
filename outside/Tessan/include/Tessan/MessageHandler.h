// Receiver of the messages of one or more connections. msgReceive runs on the
// connection's own reader thread, once per complete incoming message.
#pragma once
#include "Tessan/Message.h"

namespace Tessan {

class MessageHandler {
public:
    virtual ~MessageHandler();
    virtual void msgReceive(const Message& message) = 0;
};

}  // namespace Tessan
