// The answer to one browser command: posted by a listener (created with new, owned by the
// event manager once pushed) and taken by the WebServerEventHandler, which writes it to the
// waiting request with the same identifier.
#pragma once
#include <string>

#include "Kavel/Event.h"

class WebResponseEvent : public Kavel::Event {
public:
    static const char TYPE[];  // "WebResponseEvent"

    // text is a serialized document or page; its last character (the serializer's line
    // end) is dropped.
    WebResponseEvent(const std::string& text, const Kavel::EventIdentifier& requestId);
    ~WebResponseEvent() override;

    const std::string& getAnswer() const { return answer_; }
    Kavel::Event* clone() const override { return new WebResponseEvent(*this); }

private:
    WebResponseEvent(const WebResponseEvent&) = default;

    std::string answer_;
};
