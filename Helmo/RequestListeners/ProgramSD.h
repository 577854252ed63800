// The browser's "programsd": asks the core library to program a product onto an SD card
// (a SyncSD request built from the browser request's identifier). It keeps the browser
// request in its context map and binds "ProgramSDResponse" to that identifier, which
// answers the browser and installs the product.
// Created and bound by Root; execute runs on the web server thread, the map is also used
// by the context listener on the thread that re-posts the answer (each step under its lock).
#pragma once
#include "RequestListeners/SDContexts.h"
#include "core/BaseEventListener.h"
#include "platform/LockedMap_T.h"

namespace RequestListeners {

class ProgramSD : public BaseEventListener {
public:
    using ContextMap = Services::LockedMap_T<unsigned long, ProgramSDContext>;

    ProgramSD();
    ~ProgramSD() override;
    void execute(Kavel::Event& event) override;

    ContextMap& getContextMap() { return contexts_; }

private:
    ContextMap contexts_;
};

}  // namespace RequestListeners
