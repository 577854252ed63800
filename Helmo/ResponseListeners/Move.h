// The end of a chart's move to another folder: error state and, for a chart, the "add_prod"
// notice with its new path. Nobody is answered.
// Created and registered by Root; runs on the core library's delivery thread.
#pragma once
#include "ResponseListeners/BaseResponseListener.h"

namespace ResponseListeners {

class Move : public BaseResponseListener {
public:
    Move();
    void execute(Kavel::Event& event) override;
};

}  // namespace ResponseListeners
