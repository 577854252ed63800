/*
 * Turns the account in a client message into one ApplySettings request that also asks for device
 * registration. The user name and password take two ways at once: into the pending settings, where
 * the answer's handler picks them up, and into the request for the core library. Both the pending
 * values and the record of who waits are in place before the submit, because the answer may follow
 * at any time after it.
 */
#include "RequestListeners/RegisterDevice.h"

#include "Drovane/Requests.h"
#include "Pexo/Logger.h"
#include "RequestListeners/CoreSettings.h"
#include "RequestListeners/ProductCommandSupport.h"
#include "RequestListeners/RequestRouting.h"
#include "Ruvel/TaggedValue.h"
#include "core/AppVersion.h"
#include "core/ApplicationContext.h"
#include "servers/ProtocolMessage.h"

namespace RequestListeners {

RegisterDevice::RegisterDevice() : BaseEventListener("RegisterDevice") {}

void RegisterDevice::execute(Kavel::Event& event) {
    const std::string tag = logTag("RegisterDevice");
    Pexo::Logger::instance().logTagf(3, tag, "RegisterDevice::execute: got event %s.",
                                     event.getType().c_str());
    const ProtocolMessages::ProtocolMessage* message = asClientMessage(event);
    if (!message || !isBoundTo(event)) return;
    runGuarded(*this, "RegisterDevice", event, [&] {
        Ruvel::TaggedValue document = message->getDocument().getDocument();
        const std::string user = document.get("username").asString();
        const std::string password = document.get("password").asString();
        Configuration& configuration = ApplicationContext::getInstance().getConfiguration();
        PersistentConfiguration& persistent = configuration.getPersistentConfiguration();
        Drovane::Requests::ApplySettings request;
        {
            // The three pending keys change together.
            ScopedLock lock(&configuration.getMutex());
            configuration.setPendingSetting("user_name", user);
            configuration.setPendingSetting("password", password);
            configuration.setPendingSetting("base_chart_path", persistent.getBaseChartPath());
        }
        // The credentials are the new ones from the message, while the device id is the one
        // already stored. The stored user and password are not changed here.
        fillCoreSettings(request.getSettings(), user, password, persistent.getDeviceId(),
                         configuration.isKordoProgrammer(),
                         AppVersion::parseAppInformation(std::string()));
        // This flag sets the request apart from the ApplySettings requests of RegisterApplication,
        // which leave it untouched.
        request.setNeedsRegistration(true);
        Pexo::Logger::instance().log(3, tag, "IxoError - needs device registration set to true");
        recordPendingWebRequest(request.getID().getValue(), message->getID());
        submit(request, *message);
    });
}

}  // namespace RequestListeners
