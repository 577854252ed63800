// The browser's "devconfig": answers at once with the platform's developer switches (log
// level, developer trace, updater, store environment); changes nothing. Created and bound by
// Root; runs on the thread that delivers the web event.
#pragma once
#include "Ruvel/JSONDocument.h"
#include "core/BaseEventListener.h"

namespace RequestListeners {

class DeveloperConfiguration : public BaseEventListener {
public:
    DeveloperConfiguration();

    // Acts only on the browser command it is bound to.
    void execute(Kavel::Event& event) override;

    // {"log_level", "dev_log_enabled", "updater", "environment"} from the current switches.
    static Ruvel::JSONDocument makeDocument();
};

}  // namespace RequestListeners
