// The browser's "kordooperationprogress", polled by the operation-progress page: answers
// at once with the progress record of the operation code (the not-found record for an
// unknown code). Created and bound by Root; runs on the web server's thread.
#pragma once
#include "core/BaseEventListener.h"

namespace RequestListeners {

class KordoOperationProgress : public BaseEventListener {
public:
    KordoOperationProgress();

    void execute(Kavel::Event& event) override;
};

}  // namespace RequestListeners
