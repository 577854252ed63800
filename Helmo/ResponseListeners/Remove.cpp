/*
 * Serves both stages of a chart removal under one event name and tells them apart by the type of
 * the answer. The first stage goes to the shared barrier together with its release event; the
 * second looks up the waiting browser, updates the error state and replies.
 */
#include "ResponseListeners/Remove.h"

#include "Messages/JSONRemove.h"
#include "Pexo/Logger.h"
#include "ResponseListeners/ChartRelease.h"
#include "ResponseListeners/PendingRoutes.h"
#include "core/ApplicationContext.h"

namespace ResponseListeners {

Remove::Remove(ProductManagement::ResponseBarrier* barrier)
    : BaseResponseListener("RemoveResponse"), barrier_(barrier) {}

// The second type is tried only when the first does not match; an event of neither type is
// ignored.
void Remove::execute(Kavel::Event& event) {
    if (const auto* init = asResponse<Drovane::Responses::RemoveInitChart>(event)) {
        const std::string tag = logTag("Remove");
        Pexo::Logger::instance().log(4, tag, "Remove Init response message handling...");
        handleRemoveInit(*init);
        Pexo::Logger::instance().log(4, tag, "Remove Init response message handled.");
    } else if (const auto* done = asResponse<Drovane::Responses::RemoveChart>(event)) {
        try {
            handleRemoved(*done);
        } catch (...) {
            // A removal the browser did not ask for, or an answer that cannot be built:
            // nobody is answered.
        }
    }
}

void Remove::handleRemoveInit(const Drovane::Responses::RemoveInitChart& answer) {
    // The release event is handed over with the chart's data, so this listener does not signal it
    // itself.
    releaseThroughBarrier(barrier_, answer.getReleaseEvent(), answer.getCodeName(),
                          answer.getPath(), answer.getProductType());
}

void Remove::handleRemoved(const Drovane::Responses::RemoveChart& answer) {
    Kavel::EventIdentifier browser(0);
    // A removal with no waiting browser ends here, before the error state is touched.
    if (!takeWebRequest(answer.getID().getValue(), browser)) return;
    ApplicationContext::getInstance().getErrorHandler().updateError(answer.getCodeName(),
                                                                    answer.getError());
    const std::string text = Messages::JSONRemove(answer).serialize();
    Pexo::Logger::instance().log(3, logTag("Remove"), "Remove Response: jsonp = " + text);
    answerBrowser(text, browser);
}

}  // namespace ResponseListeners
