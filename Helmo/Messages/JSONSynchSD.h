// The answer to an SD synchronisation: the answer's error as "globalError", the product's
// texts, its status, and the store address (defaultStoreUrl when the answer has none).
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "Drovane/Responses.h"

namespace Messages {

class JSONSynchSD : public Ruvel::JSONDocument {
public:
    JSONSynchSD(const Drovane::Responses::SyncSD& response, const std::string& defaultStoreUrl);
};

}  // namespace Messages
