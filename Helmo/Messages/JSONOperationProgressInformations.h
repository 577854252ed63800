// The progress of one card operation for the progress page: status, code, percent with six
// decimals, error description and the file in work.
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "core/OperationProgress.h"

class JSONOperationProgressInformations : public Ruvel::JSONDocument {
public:
    explicit JSONOperationProgressInformations(const OperationProgress& progress);
};
