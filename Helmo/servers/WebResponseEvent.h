// The answer to one browser command: posted by a listener (created with new, owned by the
// event manager once pushed) and taken by the WebServerEventHandler, which writes it to the
// waiting request with the same identifier.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Kavel/Event.h"
#include "Ruvel/JSONDocument.h"
#include "Ruvel/SecretMask.h"

// An answer's text, shared by the event, its clones and the web front without copies. A
// deferred one is made by its maker when it is first asked for, once, on the asking thread:
// the waiting request's own thread, so that the thread that posts many answers one after
// the other does not build each of them.
class WebAnswer {
public:
    struct Made {
        std::string text;    // a serialized document; its last character is dropped
        bool clean = false;  // see WebResponseEvent
    };
    using Maker = std::function<Made()>;

    // text as it is written.
    WebAnswer(std::string text, bool clean);
    explicit WebAnswer(Maker maker);
    WebAnswer(const WebAnswer&) = delete;
    WebAnswer& operator=(const WebAnswer&) = delete;

    // The text, made now on the first call of a deferred answer (a maker that throws is
    // asked again next time).
    std::shared_ptr<const std::string> text() const;
    // Made like text().
    bool isClean() const;
    // True for a ready empty text; a deferred answer is a document, never empty.
    bool isEmpty() const;

private:
    void make() const;  // with mutex_ held

    mutable std::mutex mutex_;
    mutable Maker maker_;  // dropped once made, with whatever it holds
    mutable std::shared_ptr<const std::string> text_;
    mutable bool clean_ = false;
};

class WebResponseEvent : public Kavel::Event {
public:
    static const char TYPE[];  // "WebResponseEvent"

    // text is a serialized document or page; its last character (the serializer's line
    // end) is dropped. The text is kept, not copied: a read-files answer can be large.
    WebResponseEvent(std::string text, const Kavel::EventIdentifier& requestId);
    // clean: the text is a document's serialized text with nothing to mask in it
    // (isCleanDocument), so that a log line shows it as it is without parsing it again.
    WebResponseEvent(std::string text, const Kavel::EventIdentifier& requestId, bool clean);
    // An answer made by maker where it is first read (see WebAnswer).
    WebResponseEvent(WebAnswer::Maker maker, const Kavel::EventIdentifier& requestId);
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

    // These two make a deferred answer.
    const std::string& getAnswer() const { return *answer_->text(); }
    // True when SecretMask::maskText of the answer is the answer itself.
    bool isClean() const { return answer_->isClean(); }
    // The answer, shared: clones and the web front hold it without copying or making it.
    std::shared_ptr<const WebAnswer> shareAnswer() const { return answer_; }
    Kavel::Event* clone() const override { return new WebResponseEvent(*this); }

private:
    WebResponseEvent(const WebResponseEvent&) = default;

    std::shared_ptr<const WebAnswer> answer_;  // never null
};
