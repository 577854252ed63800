/*
 * Builds the "busy" document from the refused code and the running operation, logs it and wraps it
 * in an event for the browser.
 */
#include "ResponseListeners/BusyResponse.h"

#include "Messages/JSONBusyResponse.h"
#include "Pexo/Logger.h"
#include "servers/WebResponseEvent.h"

namespace ResponseListeners {

WebResponseEvent* BusyResponse::create(const std::string& operationCode,
                                       const OperationProgress& running,
                                       const Kavel::EventIdentifier& browser) {
    const JSONBusyResponse document(operationCode, "busy", running.operationType,
                                    running.operationCode);
    const std::string text = document.serialize();
    // The log leaves out the text's last character, while the browser gets it whole. For an empty
    // text the length wraps to the maximum, and substr still returns an empty string.
    Pexo::Logger::instance().log(3, "Orvik::DrovaneAppl::ResponseListeners::BusyResponse::create",
                                 "Response: jsonp = " + text.substr(0, text.size() - 1));
    return new WebResponseEvent(text, browser);
}

}  // namespace ResponseListeners
