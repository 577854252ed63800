// The two answers of a chart removal: RemoveInitChart (the core library holds the removal
// until the barrier has let every client release the chart) and RemoveChart (the removal
// is done: the browser's answer, route B; removals started elsewhere are answered to nobody).
// Created and registered by Root with the barrier (not owned); runs on the core library's
// delivery thread.
#pragma once
#include "Drovane/Responses.h"
#include "ResponseListeners/BaseResponseListener.h"

namespace ProductManagement {
class ResponseBarrier;
}

namespace ResponseListeners {

class Remove : public BaseResponseListener {
public:
    explicit Remove(ProductManagement::ResponseBarrier* barrier);
    void execute(Kavel::Event& event) override;

    void handleRemoveInit(const Drovane::Responses::RemoveInitChart& answer);

private:
    void handleRemoved(const Drovane::Responses::RemoveChart& answer);

    ProductManagement::ResponseBarrier* barrier_;
};

}  // namespace ResponseListeners
