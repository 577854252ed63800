/*
 * Stores the latest result per product and one global result for calls without a product name, and
 * tells the client applications about global changes. updateError decides under the lock whether
 * to announce and sends after releasing it; the getters copy an error out under the same lock. A
 * default-constructed Error stands for no error throughout.
 */
#include "core/ErrorHandler.h"

#include "Pexo/Logger.h"
#include "core/ApplicationContext.h"
#include "core/Communicator.h"
#include "core/Configuration.h"
#include "platform/ScopedLock.h"

namespace {

const char SUCCESS[] = "success";
const char BAD_STATUS[] = "bad_status";

const std::string TAG = "Orvik::DrovaneAppl::ErrorHandler::";

// Global errors that a product's success clears: they say the link failed, and a product
// answer proves it works again.
bool isClearedByProductSuccess(const std::string& code) {
    return code == "comm_error" || code == "unknown_deviceid" || code == "directory_not_found";
}

}  // namespace

ErrorHandler::ErrorHandler() = default;
ErrorHandler::~ErrorHandler() = default;

void ErrorHandler::updateError(const std::string& productName, const Drovane::Error& error) {
    bool announce = false;
    {
        ScopedLock lock(&mutex_);
        // Taken before the assignment below replaces the global error, so that a return to
        // "success" is still noticed.
        bool heldError = globalError_.getCode() != SUCCESS;
        // This clearing sends no notice, since announce is set only in the branch without a
        // product.
        if (error.getCode() == SUCCESS && !productName.empty() &&
            isClearedByProductSuccess(globalError_.getCode()))
            globalError_ = Drovane::Error();
        Pexo::Logger::instance().log(1, TAG + "updateError",
                                     "  product name:" + productName + " errType:" +
                                         error.getCode() + " descr:" + error.getDescr());
        if (!productName.empty()) {
            productErrors_[productName] = error;
        } else {
            // After "comm_error", a "success" is announced; a "success" after "success" is not. A
            // repeated error is announced each time.
            announce = error.getCode() != SUCCESS || heldError;
            globalError_ = error;
        }
    }
    // Sent outside the locked block so that a slow send does not keep the getters waiting.
    if (announce) broadcastGlobalError(error);
}

bool ErrorHandler::getGlobalError(Drovane::Error& error) const {
    ScopedLock lock(&mutex_);
    if (globalError_.getCode() != SUCCESS) {
        error = globalError_;
        Pexo::Logger::instance().log(6, TAG + "getGlobalError",
                                     "  got an error type: " + globalError_.getCode());
        return true;
    }
    error = Drovane::Error();
    return false;
}

bool ErrorHandler::getProductError(const std::string& productName, Drovane::Error& error) const {
    Pexo::Logger::instance().log(1, TAG + "getProductError", "product name: " + productName);
    // Reset first, so each return of false below leaves the caller with no error instead of an old
    // one.
    error = Drovane::Error();
    if (productName.empty()) return false;
    ScopedLock lock(&mutex_);
    auto it = productErrors_.find(productName);
    if (it == productErrors_.end()) return false;
    Pexo::Logger::instance().log(1, TAG + "getProductError", "  found it");
    if (it->second.getCode() == SUCCESS) return false;
    Pexo::Logger::instance().logTagf(6, TAG + "getProductError", "Got an error type: %s",
                                     it->second.getCode().c_str());
    if (it->second.getCode() == BAD_STATUS) return false;
    error = it->second;
    return true;
}

void ErrorHandler::broadcastGlobalError(const Drovane::Error& error) {
    if (error.getCode() == BAD_STATUS) {
        Pexo::Logger::instance().log(6, TAG + "broadcastGlobalError",
                                     "  Got a global ERROR_BAD_STATUS ");
        return;
    }
    ApplicationContext& context = ApplicationContext::getInstance();
    Communicator* communicator = context.getCommunicator();
    if (!communicator) return;  // no application server yet: nobody to tell
    // getString falls back to the code itself, so a code without a text still yields a notice.
    std::string text = context.getConfiguration().getString(error.getCode());
    communicator->broadcastInfo("error", text, text);
}
