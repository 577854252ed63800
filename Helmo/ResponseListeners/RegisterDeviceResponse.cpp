/*
 * Writes the outcome of a device registration into the account, then informs the clients and
 * passes the answer on.
 */
#include "ResponseListeners/RegisterDeviceResponse.h"

#include "Drovane/Responses.h"
#include "ResponseListeners/AccountAnswers.h"
#include "core/ApplicationContext.h"
#include "servers/MessageBuilders.h"

namespace ResponseListeners {

RegisterDeviceResponse::RegisterDeviceResponse() : BaseResponseListener("RegisterDeviceResponse") {}

void RegisterDeviceResponse::execute(Kavel::Event& event) {
    const auto* answer = asResponse<Drovane::Responses::RegisterDevice>(event);
    if (!answer) return;
    // Any code other than "success" stores "notregistered", while the token is taken from the
    // answer either way.
    const bool registered = answer->getError().getCode() == "success";
    changeAccount(false, [&](PersistentConfiguration& account) {
        account.setToken(answer->getToken());
        account.setStatus(registered ? "registered" : "notregistered");
    });
    broadcast(MessageBuilders::ParameterNotifyAccountConfigured());
    // Comes last, so that the context listeners read the account as already changed.
    repost(*answer);
}

}  // namespace ResponseListeners
