/*
 * Handles the answer to applied settings along one of two paths, chosen by whether a browser
 * request is pending under the answer's number. Without one, it submits a Resume and leaves the
 * account untouched. With one, it stores token and status, notifies the client applications and
 * then answers the browser.
 */
#include "ResponseListeners/ApplySettings.h"

#include "Drovane/Drovane.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Messages/JSONApplySettings.h"
#include "Pexo/Logger.h"
#include "ResponseListeners/AccountAnswers.h"
#include "ResponseListeners/PendingRoutes.h"
#include "core/ApplicationContext.h"
#include "servers/MessageBuilders.h"
#include "Ruvel/SecretMask.h"

namespace ResponseListeners {

ApplySettings::ApplySettings() : BaseResponseListener("ApplySettingsResponse") {}

void ApplySettings::execute(Kavel::Event& event) {
    const auto* answer = asResponse<Drovane::Responses::ApplySettings>(event);
    if (!answer) return;
    const std::string tag = logTag("ApplySettings");
    ApplicationContext& application = ApplicationContext::getInstance();
    // Done before the paths split, so the error state follows the answer in both cases.
    application.getErrorHandler().updateError(std::string(), answer->getError());
    const std::string text = Messages::JSONApplySettings().serialize();
    Kavel::EventIdentifier browser;
    if (!takeWebRequest(answer->getID().getValue(), browser)) {
        Pexo::Logger::instance().log(3, tag, "Apply settings notification for initialization ");
        Drovane::Requests::Resume resume;
        application.getDrovaneRoot().getDrovane()->submit(resume);
        return;
    }
    Pexo::Logger::instance().log(3, tag,
                                 "Apply Settings Response: jsonp = " + Ruvel::SecretMask::maskText(text));
    const std::string token = answer->getToken();
    const std::string status = statusAfterSettings(answer->getError().getCode());
    // Runs for failed answers too: the token is stored whatever the result, and the status tells
    // the outcome.
    changeAccount(true, [&](PersistentConfiguration& account) {
        account.setToken(token);
        account.setStatus(status);
    });
    // Sent only after changeAccount has returned, so the new account data is already stored and
    // saved when clients and browser hear of it.
    broadcast(MessageBuilders::ParameterNotifyAccountConfigured());
    answerBrowser(text, browser);
}

}  // namespace ResponseListeners
