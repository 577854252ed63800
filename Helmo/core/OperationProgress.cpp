/*
 * Computes the percentage of a progress record and builds the answer for an unknown code.
 */
#include "core/OperationProgress.h"

void OperationProgress::update(uint64_t bytesDone) {
    done = bytesDone;
    percent = total != 0 ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 0.0;
    // Covers 0 of 0 bytes, which would otherwise show 0.0; 50 of 200 stays 25.0.
    if (done == total) percent = 100.0;
}

OperationProgress OperationProgress::makeNotFound(const std::string& code) {
    OperationProgress record;
    record.operationCode = code;
    record.errorDescription = "The specified operation was not found or was started too long ago.";
    record.status = "operation_not_found";
    return record;
}
