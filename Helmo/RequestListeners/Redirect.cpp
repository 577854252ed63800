/*
 * Keeps what a redirect command asked for under the number of its identifier, binds the answering
 * listener to that same identifier, and only then causes an answer. The answer comes either from a
 * submitted RegisterDevice request or from a RegisterDevice response pushed here, and both are
 * built from the command's identifier, so one listener serves both ways. The order matters: an
 * answer that came before the context or the binding existed would find nothing to work with.
 */
#include "RequestListeners/Redirect.h"

#include <stdexcept>

#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Pexo/Logger.h"
#include "RequestListeners/ProductCommandSupport.h"
#include "RequestListeners/RequestRouting.h"
#include "core/ApplicationContext.h"
#include "platform/ScopedLock.h"
#include "servers/WebServerEvent.h"

namespace RequestListeners {

Redirect::Redirect() : BaseEventListener("Redirector") {}

Redirect::~Redirect() = default;

void Redirect::execute(Kavel::Event& event) {
    const WebServerEvent* command = asWebCommand(event);
    if (!command || !isBoundTo(event)) return;
    runGuarded(*this, "Redirect", event, [&] {
        const std::string tag = logTag("Redirect");
        Pexo::Logger& logger = Pexo::Logger::instance();
        const Kavel::EventIdentifier identifier = command->getID();
        const std::string status = command->getRequestInfo().getParam("status", 256);
        const RedirectContext context(command->getType(), status, identifier);
        logger.log(3, tag, "type   = " + context.getType());
        logger.log(3, tag, "status = " + status);

        const unsigned long key = identifier.getValue();
        {
            ScopedLock lock(&contexts_.getMutex());
            contexts_[key] = context;
        }
        // With no listener bound, nothing would take the context out again, so it is erased before
        // the throw.
        if (!bindContextListener(*this, "RedirectorResponse", identifier)) {
            ScopedLock lock(&contexts_.getMutex());
            contexts_.erase(key);
            throw std::runtime_error("RedirectorResponse is not registered");
        }

        PersistentConfiguration& account =
            ApplicationContext::getInstance().getConfiguration().getPersistentConfiguration();
        const bool defaultAccount = account.getUser() == account.getDefaultUser();
        logger.logTagf(3, tag, "IxoError - redirect detected with type %s.",
                       context.getType().c_str());
        // With a preregistered account, "forgotpwdredir" refreshes and "crtaccredir" with an empty
        // status does not. Status "store" refreshes for any command, account creation included, as
        // long as the user is not the default one.
        const bool refresh = (!context.isAccountCreation() && account.isAccountPreRegistered()) ||
                             (status == "store" && !defaultAccount);
        if (refresh) {
            logger.log(3, tag, "account preregistered");
            submit(Drovane::Requests::RegisterDevice(identifier));
        } else {
            // Reaches "RedirectorResponse" like the core library's answer would.
            getEventManager()->pushEvent(new Drovane::Responses::RegisterDevice(identifier));
        }
    });
}

}  // namespace RequestListeners
