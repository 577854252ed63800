// The context listener "ParametersResponse": gets the re-posted RegisterDevice answer of
// one "param" "accountconfigured" refresh and sends the connection kept in the context map
// of RequestListeners::Parameters (not owned) whether an account is configured now.
// Created and kept by Root; runs on the thread that re-posts the answer.
#pragma once
#include "RequestListeners/Parameters.h"
#include "ResponseListeners/BaseResponseListener.h"

namespace ResponseListeners {

class Parameters : public BaseResponseListener {
public:
    explicit Parameters(RequestListeners::Parameters::ContextMap* contexts);
    void execute(Kavel::Event& event) override;

private:
    RequestListeners::Parameters::ContextMap* contexts_;
};

}  // namespace ResponseListeners
