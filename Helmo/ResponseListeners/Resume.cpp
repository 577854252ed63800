/*
 * Takes the core library's Resume answer, records its error and, when a browser request is waiting
 * under the answer's identifier, replies to that request with a small JSON document.
 */
#include "ResponseListeners/Resume.h"

#include "Drovane/Responses.h"
#include "Messages/JSONErrorWriters.h"
#include "Pexo/Logger.h"
#include "ResponseListeners/PendingRoutes.h"
#include "Ruvel/TaggedValue.h"
#include "core/ApplicationContext.h"

namespace ResponseListeners {

Resume::Resume() : BaseResponseListener("ResumeResponse") {}

// The browser's resume command waits for this answer: {"result":{"status","description"}}.
void Resume::execute(Kavel::Event& event) {
    const auto* answer = asResponse<Drovane::Responses::Resume>(event);
    if (!answer) return;
    // Done before the route lookup, so the answer to the Resume that Root::init submits still
    // updates the error state.
    ApplicationContext::getInstance().getErrorHandler().updateError("", answer->getError());
    Kavel::EventIdentifier browser(0);
    if (!takeWebRequest(answer->getID().getValue(), browser)) return;
    Ruvel::JSONDocument document;
    Messages::writeResultStatus(document.getDocument(), answer->getError());
    const std::string text = document.serialize();
    Pexo::Logger::instance().log(3, logTag("Resume"), "Resume Response: jsonp = " + text);
    answerBrowser(text, browser);
}

}  // namespace ResponseListeners
