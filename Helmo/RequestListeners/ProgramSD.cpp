/*
 * Starts programming a product onto an SD card and leaves the answer to a second listener. The
 * browser's identifier links everything: the request is built from it, the context is stored under
 * its value and the response listener is bound to it. Context and listener must be in place before
 * the request is submitted.
 */
#include "RequestListeners/ProgramSD.h"

#include <stdexcept>

#include "Drovane/Requests.h"
#include "RequestListeners/ProductCommandSupport.h"
#include "RequestListeners/RequestRouting.h"
#include "platform/ScopedLock.h"
#include "servers/WebServerEvent.h"

namespace RequestListeners {

ProgramSD::ProgramSD() : BaseEventListener("ProgramSD") {}

ProgramSD::~ProgramSD() = default;

void ProgramSD::execute(Kavel::Event& event) {
    const WebServerEvent* command = asWebCommand(event);
    if (!command) return;
    runGuarded(*this, "ProgramSD", event, [&] {
        const auto& info = command->getRequestInfo();
        Drovane::Requests::SyncSD request(command->getID());
        request.setProductIdentifier(Drovane::ProductIdentifier(info.getParam("prod", 256),
                                                                info.getParam("delivery", 256),
                                                                info.getParam("device_sd_id", 256)));
        const unsigned long key = command->getID().getValue();
        {
            // The lock covers only the map access and is released before the listener is bound,
            // because that listener locks the same map.
            ScopedLock lock(&contexts_.getMutex());
            contexts_[key].browser = command->getID();
        }
        if (!bindContextListener(*this, "ProgramSDResponse", command->getID())) {
            // Nobody could answer: take the context back and say so at once.
            {
                ScopedLock lock(&contexts_.getMutex());
                contexts_.erase(key);
            }
            // Reaches runGuarded, which logs it and sends the browser the bad-request document;
            // the request has not been submitted yet.
            throw std::runtime_error("ProgramSDResponse is not registered");
        }
        // No pending record is made here, since the request already carries the browser's
        // identifier and the bound listener does the answering.
        submit(request);
    });
}

}  // namespace RequestListeners
