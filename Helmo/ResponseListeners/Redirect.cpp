/*
 * Answers one redirect command once its account answer has arrived. The command's context is taken
 * from the shared map and the request unbound, then the command and status words select an
 * address, which goes back to the browser as JSON.
 */
#include "ResponseListeners/Redirect.h"

#include <exception>

#include "Drovane/Responses.h"
#include "Messages/JSONRedirect.h"
#include "Pexo/Logger.h"
#include "core/ApplicationContext.h"

namespace ResponseListeners {

Redirect::Redirect(RequestListeners::Redirect::ContextMap* contexts)
    : BaseResponseListener("RedirectorResponse"), contexts_(contexts) {}

// The order of the tests is part of the table. The first four commands are settled before the
// status is looked at; the rest depend on it.
std::string Redirect::chooseAddress(const RequestListeners::RedirectContext& context) {
    const std::string type = context.getCommand();
    const std::string& status = context.getStatus();
    if (type == "crtaccredir") return context.getRegisterStoreUrl();
    if (type == "createfacebookredir") return context.getFacebookLogonStoreUrl(status);
    if (type == "forgotpwdredir") return context.getPasswordRecoveryStoreUrl();
    PersistentConfiguration& account =
        ApplicationContext::getInstance().getConfiguration().getPersistentConfiguration();
    if (type == "settingsredir")
        return account.isAccountConfigured() ? context.getSettingsPage() : context.getAccountPage();
    const bool index = type == "idxredir";
    bool configured = false;
    if (index) {
        configured = account.isAccountConfigured();
        Pexo::Logger::instance().log(3, logTag("Redirect"), configured ? "  account configured"
                                                                       : "  account not configured");
    }
    // Comes before the account test, so "idxredir" with an empty status gets the map status page
    // even when no account is configured.
    if (status.empty()) return context.getMapStatusPage();
    if (index) {
        // Without an account the status no longer matters: "idxredir" with "store" gives the
        // account page, and with an account it gives the autologon store address.
        if (!configured) return context.getAccountPage();
        if (status == "mapstatus") return context.getMapStatusPage();
        if (status == "store") return context.getAutologonStoreUrl();
        return std::string();
    }
    // The account state is not consulted here: "store" gives the plain store address, not the
    // autologon one.
    if (type == "accredir") {
        if (status == "mapstatus") return context.getMapStatusPage();
        if (status == "store") return context.getStoreUrl();
    }
    return std::string();
}

void Redirect::execute(Kavel::Event& event) {
    const auto* answer = asResponse<Drovane::Responses::RegisterDevice>(event);
    if (!answer || !contexts_) return;
    const RequestListeners::RedirectContext context =
        takeContext(*contexts_, answer->getID().getValue());
    unbindFrom(answer->getID());
    // An empty context names no browser request.
    if (context.getIdentifier().getValue() == 0) return;
    // Declared outside the try block so that it is still empty after an exception and can be sent
    // as it is.
    std::string address;
    try {
        address = chooseAddress(context);
    } catch (const std::exception& e) {
        // The browser still gets an answer; its page stays where it is.
        Pexo::Logger::instance().log(6, logTag("Redirect"), std::string("No address: ") + e.what());
    }
    // The browser goes to the store's social logon page: its way back is awaited now.
    if (context.getCommand() == "createfacebookredir" && !address.empty()) {
        // Opened before the browser is answered, so the wait is already in place when the browser
        // learns the address.
        ApplicationContext::getInstance().getSocialLoginReturn().open(address);
    }
    answerBrowser(JSONRedirect(address).serialize(), context.getIdentifier());
}

}  // namespace ResponseListeners
