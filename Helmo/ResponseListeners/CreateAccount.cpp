/*
 * Turns one CreateAccount answer into an error state update, a stored account and a browser reply,
 * in that order. The reply text is built first, but everything after the error update depends on a
 * browser request still waiting for the answer's number.
 */
#include "ResponseListeners/CreateAccount.h"

#include "Drovane/Responses.h"
#include "Messages/JSONCreateAccount.h"
#include "Pexo/Logger.h"
#include "ResponseListeners/AccountAnswers.h"
#include "ResponseListeners/PendingRoutes.h"
#include "core/ApplicationContext.h"
#include "Ruvel/SecretMask.h"

namespace ResponseListeners {

CreateAccount::CreateAccount() : BaseResponseListener("CreateAccountResponse") {}

void CreateAccount::execute(Kavel::Event& event) {
    const auto* answer = asResponse<Drovane::Responses::CreateAccount>(event);
    if (!answer) return;
    ApplicationContext::getInstance().getErrorHandler().updateError(std::string(),
                                                                    answer->getError());
    const std::string text = Messages::JSONCreateAccount(*answer).serialize();
    Kavel::EventIdentifier browser;
    // Takes the waiting request; without one the account stays unchanged.
    if (!takeWebRequest(answer->getID().getValue(), browser)) return;
    Pexo::Logger::instance().log(3, logTag("CreateAccount"),
                                 "Create Account Response: jsonp = " + Ruvel::SecretMask::maskText(text));
    // Success alone is not enough: a Facebook account with code "success" is still stored as
    // "notregistered".
    const bool created = answer->getError().getCode() == "success" && !answer->isFacebookAccount();
    changeAccount(true, [&](PersistentConfiguration& account) {
        account.setToken(answer->getToken());
        account.setUser(answer->getUsername());
        account.setPassword(answer->getPassword());  // kept encrypted
        account.setStatus(created ? "preregistered" : "notregistered");
    });
    // Sent last, once changeAccount has returned.
    answerBrowser(text, browser);
}

}  // namespace ResponseListeners
