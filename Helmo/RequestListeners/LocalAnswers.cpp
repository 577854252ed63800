/*
 * Last resort for locally answered commands: builds a small error document and pushes it through
 * the same path as a normal answer.
 */
#include "RequestListeners/LocalAnswers.h"

#include "Pexo/Logger.h"
#include "RequestListeners/RequestRouting.h"
#include "Ruvel/TaggedValue.h"

namespace RequestListeners {

void answerFailure(BaseEventListener& listener, const Kavel::EventIdentifier& id,
                   const std::string& description) noexcept {
    try {
        Ruvel::JSONDocument document;
        Ruvel::TaggedValue result = document.getDocument()["result"];
        result["status"] = "internal_error";
        result["description"] = description;
        answerAtOnce(listener, id, document);
    } catch (...) {
        // Logging can throw as well, and an exception leaving a noexcept function ends the
        // process, so this second guard swallows it.
        try {
            Pexo::Logger::instance().log(6, logTag(listener.getName(), "answerFailure"),
                                         "The error answer could not be sent");
        } catch (...) {
        }
    }
}

}  // namespace RequestListeners
