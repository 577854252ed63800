/*
 * Records the error state of a finished move under the product's code name, then broadcasts the
 * product's new path if it is a chart.
 */
#include "ResponseListeners/Move.h"

#include "Drovane/Responses.h"
#include "core/ApplicationContext.h"
#include "servers/MessageBuilders.h"

namespace ResponseListeners {

Move::Move() : BaseResponseListener("MoveResponse") {}

void Move::execute(Kavel::Event& event) {
    const auto* answer = asResponse<Drovane::Responses::Move>(event);
    if (!answer) return;
    ApplicationContext::getInstance().getErrorHandler().updateError(answer->getCodeName(),
                                                                    answer->getError());
    // Other product types end here with just the error state updated, so the clients get no notice
    // for them.
    if (answer->getProductType() == Drovane::Responses::MapStatus::ProductInfo::TYPE_CHART) {
        broadcast(MessageBuilders::AvailableProductNotify(answer->getCodeName(), "",
                                                          answer->getProductType(),
                                                          answer->getPath()));
    }
}

}  // namespace ResponseListeners
