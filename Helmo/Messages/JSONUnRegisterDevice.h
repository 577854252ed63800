// The answer to a device unregistration: as JSONApplySettings.
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"

namespace Messages {

class JSONUnRegisterDevice : public Ruvel::JSONDocument {
public:
    JSONUnRegisterDevice();
};

}  // namespace Messages
