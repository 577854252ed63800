/*
 * Each look-up is a single take on a map held by the application context: the reference argument
 * receives the asker, and the returned bool tells whether there was one.
 */
#include "ResponseListeners/PendingRoutes.h"

#include "core/ApplicationContext.h"

namespace ResponseListeners {

bool takeWebRequest(unsigned long requestNumber, Kavel::EventIdentifier& browser) {
    return ApplicationContext::getInstance().getPendingWebRequests().take(requestNumber, &browser);
}

bool takeClientConnection(unsigned long requestNumber, long& connectionId) {
    return ApplicationContext::getInstance().getPendingClientRequests().take(requestNumber,
                                                                           &connectionId);
}

}  // namespace ResponseListeners
