#include "servers/WebResponseEvent.h"

const char WebResponseEvent::TYPE[] = "WebResponseEvent";

namespace {

std::shared_ptr<const std::string> withoutLastCharacter(std::string text) {
    if (!text.empty()) text.pop_back();
    return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

WebResponseEvent::WebResponseEvent(std::string text, const Kavel::EventIdentifier& requestId)
    : WebResponseEvent(std::move(text), requestId, false) {}

WebResponseEvent::WebResponseEvent(std::string text, const Kavel::EventIdentifier& requestId,
                                   bool clean)
    : Kavel::Event(TYPE, requestId), answer_(withoutLastCharacter(std::move(text))), clean_(clean) {}

WebResponseEvent::~WebResponseEvent() = default;
