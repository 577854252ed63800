/*
 * Ends an SD recovery by logging its arrival and recording its error under the product's code
 * name; no notice is broadcast and no asker is looked up.
 */
#include "ResponseListeners/RestoreSD.h"

#include "Drovane/Responses.h"
#include "Pexo/Logger.h"
#include "core/ApplicationContext.h"

namespace ResponseListeners {

RestoreSD::RestoreSD() : BaseResponseListener("RestoreSDResponse") {}

void RestoreSD::execute(Kavel::Event& event) {
    const auto* answer = asResponse<Drovane::Responses::RestoreSD>(event);
    if (!answer) return;
    Pexo::Logger::instance().log(3, logTag("RestoreSD"), "Restore SD response received");
    ApplicationContext::getInstance().getErrorHandler().updateError(answer->getCodeName(),
                                                                    answer->getError());
}

}  // namespace ResponseListeners
