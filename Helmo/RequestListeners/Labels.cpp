/*
 * Sorts the flat label list of one language into two JSON objects, icons and display texts, and
 * pushes them as the immediate answer. The base class has already read the language and built the
 * engine when executeLocalized runs; makeDocument does the sorting and needs nothing but the map.
 */
#include "RequestListeners/Labels.h"

#include "Pexo/Logger.h"
#include "RequestListeners/LocalAnswers.h"
#include "RequestListeners/RequestRouting.h"
#include "Ruvel/TaggedValue.h"
#include "core/LocalizationEngine.h"

namespace RequestListeners {

namespace {
const char ICON_SUFFIX[] = "_icon";
// sizeof counts the terminating zero, so 6 - 1 gives the 5 characters of the suffix.
const size_t ICON_SUFFIX_LENGTH = sizeof(ICON_SUFFIX) - 1;
}  // namespace

Labels::Labels() : LocalizedEventListener("Labels") {}

Ruvel::JSONDocument Labels::makeDocument(const std::map<std::string, std::string>& labels) {
    Ruvel::JSONDocument document;
    Ruvel::TaggedValue root = document.getDocument();
    // Both objects exist even when no label is found. Handles are taken after both members
    // exist: adding a member moves the others.
    *root["productStatusIcon"].raw() = Ruvel::Json::object();
    *root["displayText"].raw() = Ruvel::Json::object();
    Ruvel::TaggedValue icons = root["productStatusIcon"];
    Ruvel::TaggedValue texts = root["displayText"];
    for (const auto& [key, text] : labels) {
        // The size test comes first because the subtraction would wrap for a shorter key. It is
        // strict, so the bare key "_icon" stays a display text instead of giving an icon with an
        // empty name.
        if (key.size() > ICON_SUFFIX_LENGTH &&
            key.compare(key.size() - ICON_SUFFIX_LENGTH, ICON_SUFFIX_LENGTH, ICON_SUFFIX) == 0) {
            // For "ok_icon" the length is 7 - 5 = 2, so the text lands in productStatusIcon under
            // "ok" as "icon".
            icons[key.substr(0, key.size() - ICON_SUFFIX_LENGTH)]["icon"] = text;
        } else {
            texts[key] = text;
        }
    }
    return document;
}

void Labels::executeLocalized(Kavel::Event& event, const Localization::LocalizationEngine& engine) {
    // Catching here keeps the failure from the base class, whose own handler would answer the same
    // request.
    try {
        std::map<std::string, std::string> labels;
        engine.getLabels(labels);
        answerAtOnce(*this, event.getID(), makeDocument(labels));
    } catch (const std::exception& e) {
        Pexo::Logger::instance().log(6, logTag("Labels"), std::string("Labels answer failed: ") + e.what());
        answerFailure(*this, event.getID(), "The labels could not be read.");
    }
}

}  // namespace RequestListeners
