// The client message "param", listener "Configuration": answers a client application's
// question for the local page addresses ("url", "storeurl") or whether an account is
// configured ("accountconfigured"). For a pre-registered account it first has the core
// library refresh the device registration: the asking connection is kept in the context
// map and "ParametersResponse" is bound to the message's identifier, which answers.
// Created and bound by Root; execute runs on the thread that delivers client messages,
// the map is also used by the context listener (each step under the map's lock).
#pragma once
#include "core/BaseEventListener.h"
#include "platform/LockedMap_T.h"

namespace RequestListeners {

// The connection that waits for the refreshed "accountconfigured"; -1 names nobody.
struct ParametersContext {
    long connectionId = -1;
};

class Parameters : public BaseEventListener {
public:
    using ContextMap = Services::LockedMap_T<unsigned long, ParametersContext>;

    Parameters();
    ~Parameters() override;
    void execute(Kavel::Event& event) override;

    ContextMap& getContextMap() { return contexts_; }

private:
    ContextMap contexts_;
};

}  // namespace RequestListeners
