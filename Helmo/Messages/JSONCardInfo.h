// The card-information answer: sizes, card type, first block, the files, and "result".
// Built on the caller's thread; keeps no state. The files (a hundred thousand on a full
// card) are not copied into the document: serialize() writes them straight from the
// response, so the response must outlive the document.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "Drovane/Responses.h"

class JSONCardInfo : public Ruvel::JSONDocument {
public:
    explicit JSONCardInfo(const Drovane::Responses::CardInfo& response);

    // The document's text with the "files" member written from the response, in one
    // string built once.
    std::string serialize() const override;

private:
    void convert(const Drovane::Responses::CardInfo& response);

    const Drovane::FileInformationList* files_ = nullptr;  // not owned; null when none
};
