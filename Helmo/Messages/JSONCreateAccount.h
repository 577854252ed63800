// The answer to an account creation: as JSONApplySettings, then "deviceId".
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "Drovane/Responses.h"

namespace Messages {

class JSONCreateAccount : public Ruvel::JSONDocument {
public:
    explicit JSONCreateAccount(const Drovane::Responses::CreateAccount& response);
};

}  // namespace Messages
