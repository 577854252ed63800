/*
 * Answers the loss of the last client connection by submitting one Init request to the core
 * library.
 */
#include "servers/OffLineWorkerHandler.h"

#include "Drovane/Drovane.h"
#include "Drovane/Requests.h"
#include "Drovane/Root.h"
#include "Pexo/Logger.h"
#include "core/ApplicationContext.h"
#include "servers/NoConnections.h"

namespace ProductManagement {

namespace {
const char TAG[] = "Orvik::DrovaneAppl::ProductManagement::OffLineWorkerHandler::execute";
}

OffLineWorkerHandler::OffLineWorkerHandler() : BaseEventListener("OffLineWorkerHandler") {}

void OffLineWorkerHandler::execute(Kavel::Event& event) {
    // Type and class must both match. The cast serves only as a test, since nothing is read from
    // the event.
    if (event.getType() != ProtocolMessages::NoConnections::TYPE ||
        !dynamic_cast<ProtocolMessages::NoConnections*>(&event)) {
        return;
    }
    // A std::exception from the context lookup or from submit ends as a level 6 log line and does
    // not reach whoever delivers the event. There is no second attempt here; the next
    // NoConnections event submits a new Init.
    try {
        Pexo::Logger::instance().log(1, TAG,
                                     "All connecion lost scheduling any installation pending work");
        Drovane::Requests::Init request;
        ApplicationContext::getInstance().getDrovaneRoot().getDrovane()->submit(request);
    } catch (const std::exception& e) {
        Pexo::Logger::instance().log(6, TAG, std::string("Init not submitted: ") + e.what());
    }
}

}  // namespace ProductManagement
