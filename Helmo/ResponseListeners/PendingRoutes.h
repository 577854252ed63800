// Route B and C look-ups of the product answers: the waiting browser request or client
// connection of a core request number, taken out of its map once found (each of these
// requests has one routed answer, so the entry is not needed again). Callable from any
// thread; each map is locked for the one step.
#pragma once
#include "Kavel/EventIdentifier.h"

namespace ResponseListeners {

// False when no browser request waits for that request number.
bool takeWebRequest(unsigned long requestNumber, Kavel::EventIdentifier& browser);
// False when no client connection waits for that request number.
bool takeClientConnection(unsigned long requestNumber, long& connectionId);

}  // namespace ResponseListeners
