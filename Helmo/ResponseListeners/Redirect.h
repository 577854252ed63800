// The context listener "RedirectorResponse": gets the RegisterDevice answer of one redirect
// command (re-posted from the core library, or posted locally by the command's listener),
// takes the command's RedirectContext out of the map of RequestListeners::Redirect (not
// owned), chooses the page or store address and answers the browser request with it. The
// answer is not logged: store addresses may carry the account's token and credentials.
// Created and kept by Root; runs on the thread that posts the answer.
#pragma once
#include <string>

#include "RequestListeners/Redirect.h"
#include "ResponseListeners/BaseResponseListener.h"

namespace ResponseListeners {

class Redirect : public BaseResponseListener {
public:
    explicit Redirect(RequestListeners::Redirect::ContextMap* contexts);
    void execute(Kavel::Event& event) override;

    // The address for the context, first matching row of the redirect table; "" when no
    // row matches. Reads the account state and configuration.
    static std::string chooseAddress(const RequestListeners::RedirectContext& context);

private:
    RequestListeners::Redirect::ContextMap* contexts_;
};

}  // namespace ResponseListeners
