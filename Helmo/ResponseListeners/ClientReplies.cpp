/*
 * Keeps the route lookup and the masked logging of ClientReplyListener out of its header, so the
 * template itself needs neither the pending map nor the logger.
 */
#include "ResponseListeners/ClientReplies.h"

#include "Pexo/Logger.h"
#include "ResponseListeners/PendingRoutes.h"
#include "Ruvel/SecretMask.h"

namespace ResponseListeners {
namespace ClientReply {

bool takeConnection(unsigned long requestNumber, long& connectionId) {
    // On false, ClientReplyListener neither logs nor sends.
    return takeClientConnection(requestNumber, connectionId);
}

void logAnswer(const std::string& tag, const std::string& label, const std::string& text) {
    Pexo::Logger::instance().log(3, tag, label + Ruvel::SecretMask::maskText(text));
}

}  // namespace ClientReply
}  // namespace ResponseListeners
