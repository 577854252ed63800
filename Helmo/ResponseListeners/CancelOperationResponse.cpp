#include "ResponseListeners/CancelOperationResponse.h"

#include "Drovane/Responses.h"
#include "Messages/JSONCancelOperation.h"
#include "Pexo/Logger.h"

namespace ResponseListeners {

CancelOperationResponse::CancelOperationResponse()
    : BaseResponseListener("CancelOperationResponse") {}

void CancelOperationResponse::execute(Kavel::Event& event) {
    const auto* answer = asResponse<Drovane::Responses::CancelOperation>(event);
    if (!answer) return;
    // The record is left to the cancelled operation's own final answer, which always
    // follows or precedes this one: marking it "completed" here showed a stopped write as
    // done to a page polling in between, and overwrote a failure stored just before.
    const JSONCancelOperation document(*answer);
    const std::string text = document.serialize();
    Pexo::Logger::instance().log(3, logTag("CancelOperationResponse"),
                                 "Response: jsonp = " + text.substr(0, text.size() - 1));
}

}  // namespace ResponseListeners
