/*
 * Turns the status of a move into a start or end notice, with a text looked up in the
 * configuration, and broadcasts it.
 */
#include "ResponseListeners/MoveStatus.h"

#include "Drovane/Responses.h"
#include "core/ApplicationContext.h"
#include "servers/MessageBuilders.h"

namespace ResponseListeners {

MoveStatus::MoveStatus() : BaseResponseListener("MoveStatusResponse") {}

void MoveStatus::execute(Kavel::Event& event) {
    const auto* answer = asResponse<Drovane::Responses::MoveStatus>(event);
    if (!answer) return;
    // Every status other than STATUS_STARTED counts as the end.
    const bool started = answer->getStatus() == Drovane::Responses::MoveStatus::STATUS_STARTED;
    const std::string id = started ? "started" : "ended";
    std::string text = ApplicationContext::getInstance().getConfiguration().getString(id);
    // Without a configured text the key itself is shown, so the notice reads "started" or "ended".
    if (text.empty()) text = id;
    broadcast(MessageBuilders::MoveMessageNotify(started ? "move_started" : "move_ended",
                                                 answer->getPath(), text));
}

}  // namespace ResponseListeners
