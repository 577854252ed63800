/*
 * Second stage of an SD synchronisation: SynchronizeSD re-posts the core library's answer, and
 * this code matches it by identifier to the waiting browser request and replies.
 */
#include "ResponseListeners/SynchronizeCMD.h"

#include "Drovane/Responses.h"
#include "Messages/JSONSynchSD.h"
#include "Pexo/Logger.h"
#include "core/ApplicationContext.h"

namespace ResponseListeners {

SynchronizeCMD::SynchronizeCMD(RequestListeners::SynchronizeCMD::ContextMap* contexts)
    : BaseResponseListener("SynchronizeCMDResponse"), contexts_(contexts) {}

void SynchronizeCMD::execute(Kavel::Event& event) {
    const auto* answer = asResponse<Drovane::Responses::SyncSD>(event);
    if (!answer || !contexts_) return;
    // Held by value, so the browser identifier stays usable down to the reply, whatever becomes of
    // the map entry.
    const RequestListeners::SyncCMDContext context =
        takeContext(*contexts_, answer->getID().getValue());
    // The binding served this one identifier, so it is dropped once its answer has come.
    unbindFrom(answer->getID());
    ApplicationContext& application = ApplicationContext::getInstance();
    application.getErrorHandler().updateError(answer->getCodeName(), answer->getError());
    const std::string storeUrl = application.getConfiguration().getValue("Settings", "store_url");
    const std::string text = Messages::JSONSynchSD(*answer, storeUrl).serialize();
    Pexo::Logger::instance().log(3, logTag("SynchronizeCMD"), "Map Status Response: jsonp = " + text);
    answerBrowser(text, context.browser);
}

}  // namespace ResponseListeners
