// The answer to a cancel: "operationCode" and "result" {"status", "description"}.
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "Drovane/Responses.h"

class JSONCancelOperation : public Ruvel::JSONDocument {
public:
    explicit JSONCancelOperation(const Drovane::Responses::CancelOperation& response);

private:
    void convert(const Drovane::Responses::CancelOperation& response);
};
