// The answer to a chart removal: "product", ["globalError"], ["error"].
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "Drovane/Responses.h"

namespace Messages {

class JSONRemove : public Ruvel::JSONDocument {
public:
    explicit JSONRemove(const Drovane::Responses::RemoveChart& response);
};

}  // namespace Messages
