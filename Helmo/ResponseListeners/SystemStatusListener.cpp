/*
 * Writes the status text reported by the core library to the log; it changes no state and answers
 * no request.
 */
#include "ResponseListeners/SystemStatusListener.h"

#include "Drovane/Responses.h"
#include "Pexo/Logger.h"

namespace ResponseListeners {

SystemStatusListener::SystemStatusListener() : BaseResponseListener("SystemStatusListener") {}

void SystemStatusListener::execute(Kavel::Event& event) {
    const auto* answer = asResponse<Drovane::Responses::SystemStatus>(event);
    // An event that yields no SystemStatus is dropped without a log entry.
    if (!answer) return;
    Pexo::Logger::instance().log(3, logTag("SystemStatusListener"),
                                 "...............Received System Status change: " +
                                     answer->getSystemStatus());
}

}  // namespace ResponseListeners
