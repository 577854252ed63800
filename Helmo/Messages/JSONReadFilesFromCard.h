// The read-files answer: "operationCode", "result", then per file its path and content.
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "Drovane/Responses.h"

class JSONReadFilesFromCard : public Ruvel::JSONDocument {
public:
    explicit JSONReadFilesFromCard(const Drovane::Responses::ReadFilesFromCard& response);

private:
    void convert(const Drovane::Responses::ReadFilesFromCard& response);
};
