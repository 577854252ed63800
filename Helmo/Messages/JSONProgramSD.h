// The answer to an SD programming: ["globalError"], ["error"], "code".
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "Drovane/Responses.h"

namespace Messages {

class JSONProgramSD : public Ruvel::JSONDocument {
public:
    explicit JSONProgramSD(const Drovane::Responses::SyncSD& response);
};

}  // namespace Messages
