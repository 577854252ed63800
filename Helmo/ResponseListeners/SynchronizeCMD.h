// The context listener "SynchronizeCMDResponse": gets the re-posted SyncSD answer of one
// "syncsd" command and answers the browser request kept in the context map of
// RequestListeners::SynchronizeCMD (not owned), with the store address.
// Created and kept by Root; runs on the thread that re-posts the answer.
#pragma once
#include "RequestListeners/SynchronizeCMD.h"
#include "ResponseListeners/BaseResponseListener.h"

namespace ResponseListeners {

class SynchronizeCMD : public BaseResponseListener {
public:
    explicit SynchronizeCMD(RequestListeners::SynchronizeCMD::ContextMap* contexts);
    void execute(Kavel::Event& event) override;

private:
    RequestListeners::SynchronizeCMD::ContextMap* contexts_;
};

}  // namespace ResponseListeners
