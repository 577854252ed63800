// The answer to a paused download: "product", "status", ["globalError"], ["error"].
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "Drovane/Responses.h"

namespace Messages {

class JSONPause : public Ruvel::JSONDocument {
public:
    explicit JSONPause(const Drovane::Responses::UnscheduleDownload& response);
};

}  // namespace Messages
