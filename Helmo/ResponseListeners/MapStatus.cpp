/*
 * Works through one product-status answer in a fixed order: error state, count notice, account
 * follow-up, updater notices, then the reply. The reply looks for a waiting browser first and for
 * a waiting client only when there is none, so one answer reaches at most one asker. Account
 * changes are written to the persistent configuration and saved on the spot, while the notices go
 * to the clients by broadcast.
 */
#include "ResponseListeners/MapStatus.h"

#include "Messages/JSONAvailableProducts.h"
#include "Messages/JSONMapStatus.h"
#include "Pexo/Logger.h"
#include "ResponseListeners/PendingRoutes.h"
#include "Ruvel/TaggedValue.h"
#include "core/ApplicationContext.h"
#include "servers/MessageBuilders.h"

namespace ResponseListeners {

namespace {
const char* const CLASS = "MapStatus";
using Answer = Drovane::Responses::MapStatus;
using ProductInfo = Answer::ProductInfo;

Pexo::Logger& logger() { return Pexo::Logger::instance(); }
}  // namespace

MapStatus::MapStatus() : BaseResponseListener("MapStatusResponse") {}

void MapStatus::execute(Kavel::Event& event) {
    const Answer* answer = asResponse<Answer>(event);
    if (!answer) return;
    const std::string tag = logTag(CLASS);
    const Drovane::Error& error = answer->getError();
    ApplicationContext::getInstance().getErrorHandler().updateError("", error);
    // An answer in local mode sends no count, but its ready updater products are still announced
    // further down.
    if (!answer->isLocalMode()) notifyUpdateCount(*answer);
    logger().log(3, tag, " MapsStatus error:" + error.getCode());
    followAccountError(error.getCode());
    logger().log(4, tag, "MapStatus response message handling...");
    notifyAppUpdates(*answer);
    // The order matters: a successful browser look-up consumes its entry and short-circuits the
    // client look-up. Both false means that neither map held this request number.
    if (!handleWebResponse(*answer) && !handleApplictionResponse(*answer)) {
        // Asked inside the program (the updater, after an installation, "checkupdates").
        logger().log(3, tag,
                     "Received mapstatus notification for internal request" + error.getDescr());
    }
    logger().log(4, tag, "MapStatus response message handled.");
}

// Only the three codes tested here touch the account; with any other code, success included,
// nothing is changed or saved. Just the first one resets the account and tells the clients; the
// other two only replace the status word.
void MapStatus::followAccountError(const std::string& code) {
    Configuration& configuration = ApplicationContext::getInstance().getConfiguration();
    PersistentConfiguration& persistent = configuration.getPersistentConfiguration();
    if (code == "unknown_deviceid") {
        logger().log(3, logTag(CLASS), " clean up account");
        persistent.resetAccount();
        configuration.save();
        // Built after the reset, because the message takes no argument and has to find the account
        // in its new state.
        broadcast(MessageBuilders::ParameterNotifyAccountConfigured());
    } else if (code == "auth_error_invalid_credentials") {
        persistent.setStatus("notregistered");
        configuration.save();
    } else if (code == "auth_error_fb_expired") {
        persistent.setStatus("preregistered");
        configuration.save();
    }
}

void MapStatus::notifyUpdateCount(const Answer& answer) {
    Ruvel::JSONDocument document;
    Ruvel::TaggedValue root = document.getDocument();
    root["mid"] = "updates";
    // Counts every product in the answer whatever its status, and is sent as text: three products
    // with one ready give "3".
    root["count"] = std::to_string(answer.getProductCount());
    broadcast(Tessan::Message(Tessan::Message::KIND_PROTOCOL, document.serialize()));
}

void MapStatus::notifyAppUpdates(const Answer& answer) {
    for (std::size_t i = 0; i < answer.getProductCount(); ++i) {
        const ProductInfo& product = answer.getProduct(i);
        // Both tests must hold, so an updater that is not ready yet is passed over. Two ready ones
        // would give two notices.
        if (product.getType() == ProductInfo::TYPE_APP_UPDATER &&
            product.getStatus() == ProductInfo::STATUS_READY) {
            broadcast(MessageBuilders::AppUpdaterMessageNotify(product.getPath(),
                                                               product.getDescription()));
        }
    }
}

bool MapStatus::handleWebResponse(const Answer& answer) {
    // The zero is a placeholder; the look-up supplies the real identifier, which is used only when
    // it returns true.
    Kavel::EventIdentifier browser(0);
    if (!takeWebRequest(answer.getID().getValue(), browser)) return false;
    const std::string text = Messages::JSONMapStatus(answer).serialize();
    logger().log(3, logTag(CLASS, "handleWebResponse"), "Map Status Web Response: jsonp = " + text);
    answerBrowser(text, browser);
    return true;
}

bool MapStatus::handleApplictionResponse(const Answer& answer) {
    long connection = 0;
    if (!takeClientConnection(answer.getID().getValue(), connection)) return false;
    const Messages::JSONAvailableProducts document(answer);
    logger().log(3, logTag(CLASS, "handleApplictionResponse"),
                 "Map Status Application Response: jsonp = " + document.serialize());
    sendToClient(connection, document);
    return true;
}

}  // namespace ResponseListeners
