#include "servers/WebResponseEvent.h"

const char WebResponseEvent::TYPE[] = "WebResponseEvent";

WebResponseEvent::WebResponseEvent(const std::string& text,
                                   const Kavel::EventIdentifier& requestId)
    : Kavel::Event(TYPE, requestId),
      answer_(text.empty() ? std::string() : text.substr(0, text.size() - 1)) {}

WebResponseEvent::~WebResponseEvent() = default;
