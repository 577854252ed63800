/*
 * Hands the listener's name on to the Kavel base and holds no other logic.
 */
#include "RequestListeners/BaseEventListener.h"

BaseEventListener::BaseEventListener(const std::string& name) : Kavel::EventListener(name) {}

BaseEventListener::~BaseEventListener() = default;
