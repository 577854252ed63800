/*
 * Completes the registration of a client application. The error state is updated first; then the
 * waiting connection is looked up, and the answer, the two address notices and a product status
 * request follow in that order.
 */
#include "ResponseListeners/RegisterApplicationResponse.h"

#include "Drovane/Drovane.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Messages/JSONRegisterApplication.h"
#include "Pexo/Logger.h"
#include "ResponseListeners/PendingRoutes.h"
#include "core/ApplicationContext.h"
#include "core/Communicator.h"
#include "servers/MessageBuilders.h"

namespace ResponseListeners {

RegisterApplicationResponse::RegisterApplicationResponse()
    : BaseResponseListener("RegisterApplicationResponse") {}

void RegisterApplicationResponse::execute(Kavel::Event& event) {
    const auto* answer = asResponse<Drovane::Responses::RegisterApplication>(event);
    if (!answer) return;
    ApplicationContext& application = ApplicationContext::getInstance();
    application.getErrorHandler().updateError(std::string(), answer->getError());
    const Messages::JSONRegisterApplication document;
    long connection = 0;
    // With no waiting connection everything below is skipped, including the status request.
    if (!takeClientConnection(answer->getID().getValue(), connection)) return;
    Pexo::Logger::instance().log(3, logTag("RegisterApplicationResponse"),
                                 "Register Application Response: jsonp = " + document.serialize());
    sendToClient(connection, document);
    // A missing communicator drops just the two notices; the status request is still submitted.
    if (Communicator* communicator = application.getCommunicator()) {
        communicator->send(connection, MessageBuilders::ParameterNotifyStoreUrl());
        communicator->send(connection, MessageBuilders::ParameterNotifyUrl());
    }
    Drovane::Requests::RemoteChartsStatus status;
    status.setSynchronize(true);
    // No browser or client is recorded here as waiting for this request.
    application.getDrovaneRoot().getDrovane()->submit(status);
}

}  // namespace ResponseListeners
