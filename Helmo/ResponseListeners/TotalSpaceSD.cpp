/*
 * Records the error of the SD-space answer, then turns the answer into JSON for the browser.
 */
#include "ResponseListeners/TotalSpaceSD.h"

#include "Drovane/Responses.h"
#include "Messages/JSONTotalSpaceSD.h"
#include "core/ApplicationContext.h"

namespace ResponseListeners {

TotalSpaceSD::TotalSpaceSD() : BaseResponseListener("TotalSpaceSDResponse") {}

void TotalSpaceSD::execute(Kavel::Event& event) {
    const auto* answer = asResponse<Drovane::Responses::TotalSpaceSD>(event);
    if (!answer) return;
    ApplicationContext::getInstance().getErrorHandler().updateError(answer->getCodeName(),
                                                                    answer->getError());
    // The answer's own identifier addresses the browser, so no takeWebRequest lookup comes first,
    // unlike in Resume.
    answerBrowser(Messages::JSONTotalSpaceSD(*answer).serialize(), answer->getID());
}

}  // namespace ResponseListeners
