#include "ResponseListeners/CancelOperationResponse.h"

#include "Drovane/Responses.h"
#include "Messages/JSONCancelOperation.h"
#include "Pexo/Logger.h"
#include "core/ApplicationContext.h"

namespace ResponseListeners {

CancelOperationResponse::CancelOperationResponse()
    : BaseResponseListener("CancelOperationResponse") {}

void CancelOperationResponse::execute(Kavel::Event& event) {
    const auto* answer = asResponse<Drovane::Responses::CancelOperation>(event);
    if (!answer) return;
    const JSONCancelOperation document(*answer);
    if (answer->getError().isSuccess())
        ApplicationContext::getInstance().completeOperation(answer->getOperationCode());
    const std::string text = document.serialize();
    Pexo::Logger::instance().log(3, logTag("CancelOperationResponse"),
                                 "Response: jsonp = " + text.substr(0, text.size() - 1));
}

}  // namespace ResponseListeners
