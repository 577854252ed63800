// The answer to one browser command: posted by a listener (created with new, owned by the
// event manager once pushed) and taken by the WebServerEventHandler, which writes it to the
// waiting request with the same identifier.
#pragma once
#include <memory>
#include <string>

#include "Kavel/Event.h"
#include "Ruvel/JSONDocument.h"
#include "Ruvel/SecretMask.h"

class WebResponseEvent : public Kavel::Event {
public:
    static const char TYPE[];  // "WebResponseEvent"

    // text is a serialized document or page; its last character (the serializer's line
    // end) is dropped. The text is kept, not copied: a read-files answer can be large.
    WebResponseEvent(std::string text, const Kavel::EventIdentifier& requestId);
    // clean: the text is a document's serialized text with nothing to mask in it
    // (isCleanDocument), so that a log line shows it as it is without parsing it again.
    WebResponseEvent(std::string text, const Kavel::EventIdentifier& requestId, bool clean);
    // The answer of a document: its serialized text.
    template <class Document>
    static WebResponseEvent* ofDocument(const Document& document,
                                        const Kavel::EventIdentifier& requestId) {
        return new WebResponseEvent(document.serialize(), requestId, isCleanDocument(document));
    }
    // True when the document's text is its JSON value serialized and needs no masking.
    template <class Document>
    static bool isCleanDocument(const Document& document) {
        return Ruvel::writesItsJson(document) && Ruvel::SecretMask::isClean(document.json());
    }
    ~WebResponseEvent() override;

    const std::string& getAnswer() const { return *answer_; }
    // The same text, shared: clones and the web front hold it without copying.
    std::shared_ptr<const std::string> shareAnswer() const { return answer_; }
    // True when SecretMask::maskText of the answer is the answer itself.
    bool isClean() const { return clean_; }
    Kavel::Event* clone() const override { return new WebResponseEvent(*this); }

private:
    WebResponseEvent(const WebResponseEvent&) = default;

    std::shared_ptr<const std::string> answer_;  // never null
    bool clean_ = false;
};
