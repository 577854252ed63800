// The answer to a download request: "product", ["globalError"], ["error"].
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "Drovane/Responses.h"

namespace Messages {

class JSONDownload : public Ruvel::JSONDocument {
public:
    explicit JSONDownload(const Drovane::Responses::ScheduleDownload& response);
};

}  // namespace Messages
