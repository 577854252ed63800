/*
 * Finishes the start-up once the core library has answered Init: records the error state, sets the
 * background product on success and then informs the communicator.
 */
#include "ResponseListeners/Init.h"

#include "Drovane/Responses.h"
#include "core/ApplicationContext.h"
#include "core/BackgroundProduct.h"
#include "core/Communicator.h"
#include "core/HelmoSystemInfo.h"

namespace ResponseListeners {

Init::Init() : BaseResponseListener("InitResponse") {}

void Init::execute(Kavel::Event& event) {
    const auto* answer = asResponse<Drovane::Responses::Init>(event);
    if (!answer) return;
    ApplicationContext& context = ApplicationContext::getInstance();
    context.getErrorHandler().updateError("", answer->getError());
    if (answer->getError().isSuccess()) {
        // The product type comes from the system info, not from the answer; without system info it
        // stays empty.
        HelmoSystemInfo* info = context.getConfiguration().getSystemInfo();
        context.setBackgroundProduct(
            BackgroundProduct(answer->getBgProduct().getProductCode(),
                              info ? info->getBackgroundProductType() : std::string(),
                              answer->getBackgroundPath()));
    }
    // Outside the success check, so the communicator is told even after a failed Init.
    if (Communicator* communicator = context.getCommunicator()) communicator->onInitDone();
}

}  // namespace ResponseListeners
