/*
 * Completes an unregistration asked for by a browser: it finds the waiting request, records the
 * error, updates the stored account, notifies the client applications and replies last.
 */
#include "ResponseListeners/UnRegisterDeviceResponse.h"

#include "Drovane/Responses.h"
#include "Messages/JSONUnRegisterDevice.h"
#include "Pexo/Logger.h"
#include "ResponseListeners/AccountAnswers.h"
#include "ResponseListeners/PendingRoutes.h"
#include "core/ApplicationContext.h"
#include "servers/MessageBuilders.h"

namespace ResponseListeners {

UnRegisterDeviceResponse::UnRegisterDeviceResponse()
    : BaseResponseListener("UnRegisterDeviceResponse") {}

void UnRegisterDeviceResponse::execute(Kavel::Event& event) {
    const auto* answer = asResponse<Drovane::Responses::UnRegisterDevice>(event);
    if (!answer) return;
    Kavel::EventIdentifier browser;
    // Without a waiting browser the answer ends here, before the error state and the account are
    // touched.
    if (!takeWebRequest(answer->getID().getValue(), browser)) return;
    ApplicationContext::getInstance().getErrorHandler().updateError(std::string(),
                                                                    answer->getError());
    const std::string text = Messages::JSONUnRegisterDevice().serialize();
    // Both parts must hold: "success" with isKordo() true keeps the account, and so does any other
    // code.
    const bool reset = answer->getError().getCode() == "success" && !answer->isKordo();
    changeAccount(false, [&](PersistentConfiguration& account) {
        if (reset) account.resetAccount();
    });
    // Built after changeAccount has returned, so the notice follows the reset.
    broadcast(MessageBuilders::ParameterNotifyAccountConfigured());
    Pexo::Logger::instance().log(3, logTag("UnRegisterDeviceResponse"),
                                 "Un register device Response: jsonp = " + text);
    answerBrowser(text, browser);
}

}  // namespace ResponseListeners
