#include "RequestListeners/LocalizedEventListener.h"

#include "RequestListeners/RequestRouting.h"
#include "core/LocalizationEngine.h"
#include "servers/WebServerEvent.h"

LocalizedEventListener::LocalizedEventListener(const std::string& name) : BaseEventListener(name) {}

LocalizedEventListener::~LocalizedEventListener() = default;

void LocalizedEventListener::execute(Kavel::Event& event) {
    const WebServerEvent* command = RequestListeners::asWebCommand(event);
    if (!command) return;
    const std::string language = command->getRequestInfo().getParam("lang", 256);
    const Localization::LocalizationEngine engine(language);
    executeLocalized(event, engine);
}
