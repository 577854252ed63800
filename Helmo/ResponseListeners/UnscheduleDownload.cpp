/*
 * Replies to the browser whose pause command the core library has carried out, or logs that the
 * pause came from elsewhere.
 */
#include "ResponseListeners/UnscheduleDownload.h"

#include "Drovane/Responses.h"
#include "Messages/JSONPause.h"
#include "Pexo/Logger.h"
#include "ResponseListeners/PendingRoutes.h"

namespace ResponseListeners {

UnscheduleDownload::UnscheduleDownload() : BaseResponseListener("UnscheduleDownloadResponse") {}

void UnscheduleDownload::execute(Kavel::Event& event) {
    const auto* answer = asResponse<Drovane::Responses::UnscheduleDownload>(event);
    if (!answer) return;
    const std::string tag = logTag("UnscheduleDownload");
    Kavel::EventIdentifier browser(0);
    // The identifier decides who asked: with no browser request stored under it there is nobody to
    // answer, so no JSON is built.
    if (!takeWebRequest(answer->getID().getValue(), browser)) {
        Pexo::Logger::instance().log(3, tag, "Download paused by an external application, not by WEB");
        return;
    }
    const std::string text = Messages::JSONPause(*answer).serialize();
    Pexo::Logger::instance().log(3, tag, "UnscheduleDownload Response: jsonp = " + text);
    // Uses the identifier that takeWebRequest filled in, not the answer's own.
    answerBrowser(text, browser);
}

}  // namespace ResponseListeners
