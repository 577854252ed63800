// Answers of the locally answered browser commands (labels, developer switches, settings
// page) when something failed on the way: the browser gets a small error document instead
// of waiting for ever, and nothing is thrown out of the listener. Any thread.
#pragma once
#include <string>

#include "Kavel/EventIdentifier.h"
#include "core/BaseEventListener.h"

namespace RequestListeners {

// Pushes {"result": {"status": "internal_error", "description": description}} as the answer
// of the browser request id; a failing push is logged and swallowed.
void answerFailure(BaseEventListener& listener, const Kavel::EventIdentifier& id,
                   const std::string& description) noexcept;

}  // namespace RequestListeners
