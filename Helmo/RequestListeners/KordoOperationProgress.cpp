/*
 * Answers a polling browser from the progress record held by the application context, without a
 * core request. The command passes only the event class test, then its operation code selects the
 * record and the record is wrapped in a JSON message that is pushed at once.
 */
#include "RequestListeners/KordoOperationProgress.h"

#include "Messages/JSONOperationProgressInformations.h"
#include "Pexo/Logger.h"
#include "RequestListeners/RequestRouting.h"
#include "core/ApplicationContext.h"
#include "servers/WebServerEvent.h"

namespace RequestListeners {

KordoOperationProgress::KordoOperationProgress() : BaseEventListener("KordoOperationProgress") {}

void KordoOperationProgress::execute(Kavel::Event& event) {
    const WebServerEvent* command = asWebCommand(event);
    if (!command) return;
    const std::string tag = logTag("KordoOperationProgress");
    Pexo::Logger::instance().log(3, tag, "GOT TYPE " + event.getType());
    try {
        const std::string code = command->getRequestInfo().getParam("operationCode", 256);
        const OperationProgress progress =
            ApplicationContext::getInstance().getOperationProgress(code);
        // The answer goes out under the polling command's own identifier; the operation code only
        // selects the record, so several polls can ask for the same code.
        answerAtOnce(*this, event.getID(), JSONOperationProgressInformations(progress));
    } catch (const std::exception& e) {
        // Only a failing push lands here; the web front answers the command itself then.
        Pexo::Logger::instance().log(6, tag, std::string("Progress answer failed: ") + e.what());
    }
}

}  // namespace RequestListeners
