// The browser's redirect commands (idxredir, accredir, crtaccredir, createfacebookredir,
// forgotpwdredir, settingsredir), listener "Redirector": keeps a RedirectContext for the
// browser request, binds "RedirectorResponse" to its identifier, and then either has the
// core library refresh the device registration (RegisterDevice built from that identifier)
// or posts a local RegisterDevice answer itself; the context listener builds the address.
// Created and bound by Root; execute runs on the web server thread, the map is also used
// by the context listener (each step under the map's lock).
#pragma once
#include "RequestListeners/RedirectContext.h"
#include "core/BaseEventListener.h"
#include "platform/LockedMap_T.h"

namespace RequestListeners {

class Redirect : public BaseEventListener {
public:
    using ContextMap = Services::LockedMap_T<unsigned long, RedirectContext>;

    Redirect();
    ~Redirect() override;
    void execute(Kavel::Event& event) override;

    ContextMap& getContextMap() { return contexts_; }

private:
    ContextMap contexts_;
};

}  // namespace RequestListeners
