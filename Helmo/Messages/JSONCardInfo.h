// The card-information answer: sizes, card type, first block, the files, and "result".
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "Drovane/Responses.h"

class JSONCardInfo : public Ruvel::JSONDocument {
public:
    explicit JSONCardInfo(const Drovane::Responses::CardInfo& response);

private:
    void convert(const Drovane::Responses::CardInfo& response);
};
