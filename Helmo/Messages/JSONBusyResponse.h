// The busy answer to a card command while another operation runs:
// "operationCode", "result" {"errorCode", "operationName", "operationCode"}.
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"

class JSONBusyResponse : public Ruvel::JSONDocument {
public:
    JSONBusyResponse(const std::string& operationCode, const std::string& errorCode,
                     const std::string& operationName, const std::string& runningOperationCode);

private:
    void convert(const std::string& operationCode, const std::string& errorCode,
                 const std::string& operationName, const std::string& runningOperationCode);
};
