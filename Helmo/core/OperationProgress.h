// Progress of one card operation, as the progress page shows it. A plain value: the
// registry in ApplicationContext keeps one per operation code and hands out copies.
#pragma once
#include <cstdint>
#include <string>

struct OperationProgress {
    std::string operationCode;
    std::string operationType;
    std::string message;
    std::string errorDescription;
    std::string status;  // "success", a device status word, "completed", an error code
    double percent = 0.0;
    uint64_t done = 0;
    uint64_t total = 0;

    // done := bytes; percent from done and total (100.0 exactly when done == total).
    void update(uint64_t bytesDone);
    // The record answered for a code that has none.
    static OperationProgress makeNotFound(const std::string& code);
};
