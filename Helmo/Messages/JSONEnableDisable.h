// The answer to a chart enable/disable: "product", "disabled" "1"/"0", ["globalError"],
// ["error"].
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "Drovane/Responses.h"

namespace Messages {

class JSONEnableDisable : public Ruvel::JSONDocument {
public:
    explicit JSONEnableDisable(const Drovane::Responses::ChartEnableDisable& response);
};

}  // namespace Messages
