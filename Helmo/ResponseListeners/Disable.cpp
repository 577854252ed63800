/*
 * Answers the browser that asked to enable or disable a chart, then tells the client applications
 * about the new state. An answer that no browser request waits for ends early, so it changes no
 * error state and causes no notice.
 */
#include "ResponseListeners/Disable.h"

#include "Drovane/Responses.h"
#include "Messages/JSONEnableDisable.h"
#include "Pexo/Logger.h"
#include "ResponseListeners/PendingRoutes.h"
#include "core/ApplicationContext.h"
#include "servers/MessageBuilders.h"

namespace ResponseListeners {

Disable::Disable() : BaseResponseListener("DisableResponse") {}

void Disable::execute(Kavel::Event& event) {
    const auto* answer = asResponse<Drovane::Responses::ChartEnableDisable>(event);
    if (!answer) return;
    Kavel::EventIdentifier browser(0);
    if (!takeWebRequest(answer->getID().getValue(), browser)) return;
    ApplicationContext::getInstance().getErrorHandler().updateError(answer->getCodeName(),
                                                                    answer->getError());
    const std::string text = Messages::JSONEnableDisable(*answer).serialize();
    Pexo::Logger::instance().log(3, logTag("Disable"), "Map Status Response: jsonp = " + text);
    answerBrowser(text, browser);
    // The browser has its answer by now; only the client notice is skipped for this delivery.
    if (answer->getDelivery() == "card_program") return;
    // The notice follows the state in the answer: a disabled chart is released, an enabled one is
    // announced with its path.
    if (answer->isDisabled()) {
        broadcast(MessageBuilders::ReleaseProductNotify(answer->getCodeName(), answer->getPath(),
                                                        answer->getProductType()));
    } else {
        broadcast(MessageBuilders::AvailableProductNotify(answer->getCodeName(), "",
                                                          answer->getProductType(),
                                                          answer->getPath()));
    }
}

}  // namespace ResponseListeners
