// The answer to an application registration ("register_rsp"): "result" from the global
// error, or "success".
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"

namespace Messages {

class JSONRegisterApplication : public Ruvel::JSONDocument {
public:
    JSONRegisterApplication();
};

}  // namespace Messages
