// The product-status answer: error state, the "updates" count and "appupdateavailable"
// notices for the clients, the account follow-up of the store's account errors, and the
// answer to the browser (route B) or else to the asking client (route C).
// Created and registered by Root; runs on the core library's delivery thread.
#pragma once
#include "Drovane/Responses.h"
#include "ResponseListeners/BaseResponseListener.h"

namespace ResponseListeners {

class MapStatus : public BaseResponseListener {
public:
    MapStatus();
    void execute(Kavel::Event& event) override;

    bool handleWebResponse(const Drovane::Responses::MapStatus& answer);
    bool handleApplictionResponse(const Drovane::Responses::MapStatus& answer);
    void notifyAppUpdates(const Drovane::Responses::MapStatus& answer);
    void notifyUpdateCount(const Drovane::Responses::MapStatus& answer);

private:
    void followAccountError(const std::string& code);
};

}  // namespace ResponseListeners
