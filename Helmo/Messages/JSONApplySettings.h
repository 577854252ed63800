// The answer to a settings change: "response" "success", or "error" with "globalError"
// while the error handler holds one.
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"

namespace Messages {

class JSONApplySettings : public Ruvel::JSONDocument {
public:
    JSONApplySettings();
};

}  // namespace Messages
