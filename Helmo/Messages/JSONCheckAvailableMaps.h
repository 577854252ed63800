// The answer of a map check: per map its cartridge code and its files, and "result".
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "Drovane/Responses.h"

class JSONCheckAvailableMaps : public Ruvel::JSONDocument {
public:
    explicit JSONCheckAvailableMaps(const Drovane::Responses::CheckAvailableMaps& response);

private:
    void convert(const Drovane::Responses::CheckAvailableMaps& response);
};
