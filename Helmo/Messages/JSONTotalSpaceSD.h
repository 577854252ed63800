// The answer to an SD-space query: the answer's error as "globalError", "code", "name" (the
// account's user name: never log this document), "total_size_sd".
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "Drovane/Responses.h"

namespace Messages {

class JSONTotalSpaceSD : public Ruvel::JSONDocument {
public:
    explicit JSONTotalSpaceSD(const Drovane::Responses::TotalSpaceSD& response);
};

}  // namespace Messages
