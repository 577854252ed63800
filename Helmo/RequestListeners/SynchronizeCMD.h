// The browser's "syncsd": asks the core library to synchronise an SD card (a SyncSD
// request built from the browser request's identifier). It keeps the browser request in
// its context map and binds "SynchronizeCMDResponse" to that identifier, which answers.
// Created and bound by Root; execute runs on the web server thread, the map is also used
// by the context listener on the thread that re-posts the answer (each step under its lock).
#pragma once
#include "RequestListeners/SDContexts.h"
#include "core/BaseEventListener.h"
#include "platform/LockedMap_T.h"

namespace RequestListeners {

class SynchronizeCMD : public BaseEventListener {
public:
    using ContextMap = Services::LockedMap_T<unsigned long, SyncCMDContext>;

    SynchronizeCMD();
    ~SynchronizeCMD() override;
    void execute(Kavel::Event& event) override;

    ContextMap& getContextMap() { return contexts_; }

private:
    ContextMap contexts_;
};

}  // namespace RequestListeners
