// The read-files answer: "operationCode", "result", then per file its path and content.
// Built on the caller's thread; keeps no state. The file contents (up to 16 MiB of Base64
// text) are not copied into the document: serialize() writes them straight from the
// response, so the response must outlive the document.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "Drovane/Responses.h"

class JSONReadFilesFromCard : public Ruvel::JSONDocument {
public:
    explicit JSONReadFilesFromCard(const Drovane::Responses::ReadFilesFromCard& response);

    // The document's text with the "files" member written from the response, in one
    // string built once.
    std::string serialize() const override;

private:
    void convert(const Drovane::Responses::ReadFilesFromCard& response);

    const Drovane::FilesRead* files_ = nullptr;  // not owned; null when the answer has none
};
