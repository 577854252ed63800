/*
 * Reports the current developer switches to the browser within the same call, so no core request
 * is submitted and no waiting browser request is recorded. execute filters the event, makeDocument
 * reads the switches afresh for each command, and a standard exception from reading or pushing is
 * logged and turned into an error document.
 */
#include "RequestListeners/DeveloperConfiguration.h"

#include "Gondal/DeveloperConfig.h"
#include "Pexo/Logger.h"
#include "RequestListeners/LocalAnswers.h"
#include "RequestListeners/RequestRouting.h"
#include "Ruvel/TaggedValue.h"

namespace RequestListeners {

namespace {
const char* enabledText(bool on) { return on ? "enabled" : "disabled"; }
}  // namespace

DeveloperConfiguration::DeveloperConfiguration() : BaseEventListener("DeveloperConfiguration") {}

Ruvel::JSONDocument DeveloperConfiguration::makeDocument() {
    using Gondal::DeveloperConfig;
    Ruvel::JSONDocument document;
    // root is a handle into document, so the members written through it are part of the document
    // that is returned.
    Ruvel::TaggedValue root = document.getDocument();
    root["log_level"] = DeveloperConfig::logLevelToString(DeveloperConfig::logLevel());
    root["dev_log_enabled"] = enabledText(DeveloperConfig::devLogEnabled());
    root["updater"] = enabledText(DeveloperConfig::updaterEnabled());
    root["environment"] = DeveloperConfig::envToString(DeveloperConfig::environment());
    return document;
}

void DeveloperConfiguration::execute(Kavel::Event& event) {
    if (!asWebCommand(event) || !isBoundTo(event)) return;
    try {
        // makeDocument runs inside the try too, so a switch that cannot be read still gets the
        // browser an answer.
        answerAtOnce(*this, event.getID(), makeDocument());
    } catch (const std::exception& e) {
        Pexo::Logger::instance().log(6, logTag("DeveloperConfiguration"),
                                     std::string("Answer failed: ") + e.what());
        answerFailure(*this, event.getID(), "The developer configuration could not be read.");
    }
}

}  // namespace RequestListeners
