// The error sub-objects that the JSON converters write, and where their errors come from.
// Each writer adds its member only when the error's code is not empty (a "success" code
// is written). Pure functions, callable from any thread.
#pragma once
#include <string>

#include "Drovane/Error.h"
#include "Ruvel/TaggedValue.h"

namespace Messages {

// "globalError": {"code", "description"}
void writeGlobalError(Ruvel::TaggedValue parent, const Drovane::Error& error);
// "error": {"code", "description"}
void writeItemError(Ruvel::TaggedValue parent, const Drovane::Error& error);
// "result": {"status", "description"}
void writeResultStatus(Ruvel::TaggedValue parent, const Drovane::Error& error);
// "result": {"errorCode", "operationName", "operationCode"}
void writeOperationResult(Ruvel::TaggedValue parent, const Drovane::Error& error,
                          const std::string& operationName, const std::string& operationCode);

// The error handler's global error, while it holds one.
bool findGlobalError(Drovane::Error& error);
// The error handler's error for that product, while it holds one.
bool findProductError(const std::string& productCode, Drovane::Error& error);
// writeGlobalError of the held global error, when there is one.
void writeHeldGlobalError(Ruvel::TaggedValue parent);
// writeItemError of the product's held error, when there is one.
void writeHeldProductError(Ruvel::TaggedValue parent, const std::string& productCode);

// The error a guarded conversion falls back to when the answer cannot be read.
Drovane::Error parseFailure();
// Logs a guarded conversion's failure line under "Orvik::DrovaneAppl::<className>::convert".
void logConvertFailure(const std::string& className, const std::string& text);

}  // namespace Messages
