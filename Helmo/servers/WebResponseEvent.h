// The answer to one browser command: posted by a listener (created with new, owned by the
// event manager once pushed) and taken by the WebServerEventHandler, which writes it to the
// waiting request with the same identifier.
#pragma once
#include <memory>
#include <string>

#include "Kavel/Event.h"

class WebResponseEvent : public Kavel::Event {
public:
    static const char TYPE[];  // "WebResponseEvent"

    // text is a serialized document or page; its last character (the serializer's line
    // end) is dropped. The text is kept, not copied: a read-files answer can be large.
    WebResponseEvent(std::string text, const Kavel::EventIdentifier& requestId);
    ~WebResponseEvent() override;

    const std::string& getAnswer() const { return *answer_; }
    // The same text, shared: clones and the web front hold it without copying.
    std::shared_ptr<const std::string> shareAnswer() const { return answer_; }
    Kavel::Event* clone() const override { return new WebResponseEvent(*this); }

private:
    WebResponseEvent(const WebResponseEvent&) = default;

    std::shared_ptr<const std::string> answer_;  // never null
};
