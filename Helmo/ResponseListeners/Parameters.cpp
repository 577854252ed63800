/*
 * Takes the waiting connection out of the shared context map by request number, drops the binding
 * to that request, and sends the account state to that one connection.
 */
#include "ResponseListeners/Parameters.h"

#include "Drovane/Responses.h"
#include "core/ApplicationContext.h"
#include "core/Communicator.h"
#include "servers/MessageBuilders.h"

namespace ResponseListeners {

Parameters::Parameters(RequestListeners::Parameters::ContextMap* contexts)
    : BaseResponseListener("ParametersResponse"), contexts_(contexts) {}

void Parameters::execute(Kavel::Event& event) {
    const auto* answer = asResponse<Drovane::Responses::RegisterDevice>(event);
    if (!answer || !contexts_) return;
    const RequestListeners::ParametersContext context =
        takeContext(*contexts_, answer->getID().getValue());
    unbindFrom(answer->getID());
    // Tested after the unbinding, so the binding is gone even when no connection is left to
    // answer.
    if (context.connectionId < 0) return;
    if (Communicator* communicator = ApplicationContext::getInstance().getCommunicator())
        communicator->send(context.connectionId, MessageBuilders::ParameterNotifyAccountConfigured());
}

}  // namespace ResponseListeners
