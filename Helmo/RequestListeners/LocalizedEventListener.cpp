/*
 * Does the shared first half of a localized answer: picks out browser commands, reads the language
 * and builds the engine, then leaves the answer to the derived class. A standard exception that
 * leaves any of these steps is logged under the listener's own name and answered with an error
 * document.
 */
#include "RequestListeners/LocalizedEventListener.h"

#include "Pexo/Logger.h"
#include "RequestListeners/LocalAnswers.h"
#include "RequestListeners/RequestRouting.h"
#include "core/LocalizationEngine.h"
#include "servers/WebServerEvent.h"

LocalizedEventListener::LocalizedEventListener(const std::string& name) : BaseEventListener(name) {}

LocalizedEventListener::~LocalizedEventListener() = default;

void LocalizedEventListener::execute(Kavel::Event& event) {
    const WebServerEvent* command = RequestListeners::asWebCommand(event);
    if (!command) return;
    try {
        const std::string language = command->getRequestInfo().getParam("lang", 256);
        // The engine lives only for this call, so an override must not keep the reference it
        // receives.
        const Localization::LocalizationEngine engine(language);
        executeLocalized(event, engine);
    } catch (const std::exception& e) {
        Pexo::Logger::instance().log(6, RequestListeners::logTag(getName()),
                                     std::string("Localized answer failed: ") + e.what());
        RequestListeners::answerFailure(*this, event.getID(), "The labels could not be read.");
    }
}
