/*
 * Turns a browser command into a SyncSD request that reuses the command's own identifier. The
 * steps run in a fixed order: the context entry, then the response listener's binding, then the
 * submit, so an answer on another thread finds both already in place.
 */
#include "RequestListeners/SynchronizeCMD.h"

#include <stdexcept>

#include "Drovane/Requests.h"
#include "RequestListeners/ProductCommandSupport.h"
#include "RequestListeners/RequestRouting.h"
#include "platform/ScopedLock.h"
#include "servers/WebServerEvent.h"

namespace RequestListeners {

SynchronizeCMD::SynchronizeCMD() : BaseEventListener("SynchronizeCMD") {}

SynchronizeCMD::~SynchronizeCMD() = default;

void SynchronizeCMD::execute(Kavel::Event& event) {
    const WebServerEvent* command = asWebCommand(event);
    if (!command) return;
    runGuarded(*this, "SynchronizeCMD", event, [&] {
        const auto& info = command->getRequestInfo();
        const std::string sdDeviceId = info.getParam("device_sd_id", 256);
        Drovane::Requests::SyncSD request(command->getID());
        request.setUsername(info.getParam("username", 256));
        request.setPassword(info.getParam("password", 256));
        request.setSdDeviceId(sdDeviceId);
        request.setProductIdentifier(
            Drovane::ProductIdentifier("", info.getParam("delivery", 256), sdDeviceId));
        const unsigned long key = command->getID().getValue();
        {
            // The inner block releases the map's lock before the binding below, so that call never
            // runs while the map is held.
            ScopedLock lock(&contexts_.getMutex());
            contexts_[key].browser = command->getID();
        }
        // Without a bound listener nothing would take the entry out again, so it is erased here.
        // The throw then leaves the lambda before submit, and no request goes out.
        if (!bindContextListener(*this, "SynchronizeCMDResponse", command->getID())) {
            {
                ScopedLock lock(&contexts_.getMutex());
                contexts_.erase(key);
            }
            throw std::runtime_error("SynchronizeCMDResponse is not registered");
        }
        submit(request);
    });
}

}  // namespace RequestListeners
