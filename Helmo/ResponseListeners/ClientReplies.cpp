#include "ResponseListeners/ClientReplies.h"

#include "Pexo/Logger.h"
#include "ResponseListeners/PendingRoutes.h"
#include "servers/SecretMask.h"

namespace ResponseListeners {
namespace ClientReply {

bool takeConnection(unsigned long requestNumber, long& connectionId) {
    return takeClientConnection(requestNumber, connectionId);
}

void logAnswer(const std::string& className, const std::string& label, const std::string& text) {
    Pexo::Logger::instance().log(
        3, "Orvik::DrovaneAppl::ResponseListeners::" + className + "::execute",
        label + SecretMask::maskText(text));
}

}  // namespace ClientReply
}  // namespace ResponseListeners
