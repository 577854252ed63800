/*
 * Records the error of a SyncSD answer and passes the answer on, leaving the browser reply to the
 * context listener that can reach the waiting request.
 */
#include "ResponseListeners/SynchronizeSD.h"

#include "Drovane/Responses.h"
#include "core/ApplicationContext.h"

namespace ResponseListeners {

SynchronizeSD::SynchronizeSD() : BaseResponseListener("SynchronizeSDResponse") {}

void SynchronizeSD::execute(Kavel::Event& event) {
    const auto* answer = asResponse<Drovane::Responses::SyncSD>(event);
    if (!answer) return;
    ApplicationContext::getInstance().getErrorHandler().updateError(answer->getCodeName(),
                                                                    answer->getError());
    repost(*answer);
}

}  // namespace ResponseListeners
