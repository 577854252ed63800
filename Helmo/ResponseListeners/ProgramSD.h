// The context listener "ProgramSDResponse": gets the re-posted SyncSD answer of one
// "programsd" command, installs the product when the SD programming succeeded, and answers
// the browser request kept in the context map of RequestListeners::ProgramSD (not owned).
// Created and kept by Root; runs on the thread that re-posts the answer.
#pragma once
#include "RequestListeners/ProgramSD.h"
#include "ResponseListeners/BaseResponseListener.h"

namespace ResponseListeners {

class ProgramSD : public BaseResponseListener {
public:
    explicit ProgramSD(RequestListeners::ProgramSD::ContextMap* contexts);
    void execute(Kavel::Event& event) override;

private:
    RequestListeners::ProgramSD::ContextMap* contexts_;
};

}  // namespace ResponseListeners
