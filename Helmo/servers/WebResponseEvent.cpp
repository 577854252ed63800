/*
 * Carries the answer to a browser command, either as ready text or as a maker that runs on first
 * use. The event and its clones share one WebAnswer, whose mutex lets a single reader make the
 * text while others wait for it.
 */
#include "servers/WebResponseEvent.h"

const char WebResponseEvent::TYPE[] = "WebResponseEvent";

namespace {

std::string withoutLastCharacter(std::string text) {
    if (!text.empty()) text.pop_back();
    return text;
}

}  // namespace

WebAnswer::WebAnswer(std::string text, bool clean)
    : text_(std::make_shared<const std::string>(std::move(text))), clean_(clean) {}

WebAnswer::WebAnswer(Maker maker) : maker_(std::move(maker)) {}

// text_ marks the answer as made, so it is set only after the maker has returned; if the maker
// throws, both stay as they were. The maker runs with mutex_ held and must not read this same
// answer.
void WebAnswer::make() const {
    if (text_) return;
    Made made = maker_();
    text_ = std::make_shared<const std::string>(withoutLastCharacter(std::move(made.text)));
    clean_ = made.clean;
    maker_ = nullptr;
}

std::shared_ptr<const std::string> WebAnswer::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    make();
    return text_;
}

bool WebAnswer::isClean() const {
    std::lock_guard<std::mutex> lock(mutex_);
    make();
    return clean_;
}

// Looks without making: a deferred answer still unmade counts as not empty.
bool WebAnswer::isEmpty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_ ? text_->empty() : !maker_;
}

WebResponseEvent::WebResponseEvent(std::string text, const Kavel::EventIdentifier& requestId)
    : WebResponseEvent(std::move(text), requestId, false) {}

WebResponseEvent::WebResponseEvent(std::string text, const Kavel::EventIdentifier& requestId,
                                   bool clean)
    : Kavel::Event(TYPE, requestId),
      answer_(std::make_shared<const WebAnswer>(withoutLastCharacter(std::move(text)), clean)) {}

WebResponseEvent::WebResponseEvent(WebAnswer::Maker maker, const Kavel::EventIdentifier& requestId)
    : Kavel::Event(TYPE, requestId), answer_(std::make_shared<const WebAnswer>(std::move(maker))) {}

WebResponseEvent::~WebResponseEvent() = default;
