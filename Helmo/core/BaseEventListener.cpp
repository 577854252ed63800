/*
 * Compares an event's type with the types bound so far; a listener bound to none matches no event.
 */
#include "core/BaseEventListener.h"

#include <algorithm>

BaseEventListener::BaseEventListener(const std::string& name) : Kavel::EventListener(name) {}

BaseEventListener::~BaseEventListener() = default;

bool BaseEventListener::isBoundTo(const Kavel::Event& event) const {
    return std::find(boundTypes_.begin(), boundTypes_.end(), event.getType()) != boundTypes_.end();
}
