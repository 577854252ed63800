/*
 * Finishes one SD programming request: its context is taken from the shared map and its binding
 * dropped, then a successful result leads to an install request. The error state and the browser's
 * answer follow in either case.
 */
#include "ResponseListeners/ProgramSD.h"

#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Messages/JSONProgramSD.h"
#include "Pexo/Logger.h"
#include "RequestListeners/RequestRouting.h"
#include "core/ApplicationContext.h"

namespace ResponseListeners {

ProgramSD::ProgramSD(RequestListeners::ProgramSD::ContextMap* contexts)
    : BaseResponseListener("ProgramSDResponse"), contexts_(contexts) {}

void ProgramSD::execute(Kavel::Event& event) {
    const auto* answer = asResponse<Drovane::Responses::SyncSD>(event);
    if (!answer || !contexts_) return;
    const RequestListeners::ProgramSDContext context =
        takeContext(*contexts_, answer->getID().getValue());
    // Bound to this one request: its own answer, posted under the same identifier, must
    // not come back here.
    unbindFrom(answer->getID());
    // A failed programming skips only the install; the browser still gets the answer with its
    // outcome.
    if (answer->getError().isSuccess()) {
        Drovane::Requests::Install install;
        install.setProductIdentifier(answer->getProductIdentifier());
        install.setAutomatic(true);
        RequestListeners::submit(install);
    }
    ApplicationContext::getInstance().getErrorHandler().updateError(answer->getCodeName(),
                                                                    answer->getError());
    const std::string text = Messages::JSONProgramSD(*answer).serialize();
    Pexo::Logger::instance().log(3, logTag("ProgramSD"), "Map Status Response: jsonp = " + text);
    // The identifier comes from the context taken above, since the answer itself carries just the
    // request number.
    answerBrowser(text, context.browser);
}

}  // namespace ResponseListeners
