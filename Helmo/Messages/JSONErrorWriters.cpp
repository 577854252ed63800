/*
 * Puts error objects into JSON answers and fetches the errors the application currently holds. The
 * converters either pass in an error taken from their response or call the held variants, which
 * ask the error handler of the shared ApplicationContext and write only what it returns. Guarded
 * converters use the last two functions after an exception: one logs it, the other supplies the
 * error to report instead.
 */
#include "Messages/JSONErrorWriters.h"

#include "Pexo/Logger.h"
#include "core/ApplicationContext.h"

namespace Messages {

namespace {

void writePair(Ruvel::TaggedValue parent, const char* member, const char* codeName,
               const char* descriptionName, const Drovane::Error& error) {
    // Returning before parent[member] is touched keeps an empty object out of the answer.
    if (error.getCode().empty()) return;
    Ruvel::TaggedValue object = parent[member];
    object[codeName] = error.getCode();
    object[descriptionName] = error.getDescr();
}

}  // namespace

void writeGlobalError(Ruvel::TaggedValue parent, const Drovane::Error& error) {
    writePair(parent, "globalError", "code", "description", error);
}

void writeItemError(Ruvel::TaggedValue parent, const Drovane::Error& error) {
    writePair(parent, "error", "code", "description", error);
}

void writeResultStatus(Ruvel::TaggedValue parent, const Drovane::Error& error) {
    writePair(parent, "result", "status", "description", error);
}

void writeOperationResult(Ruvel::TaggedValue parent, const Drovane::Error& error,
                          const std::string& operationName, const std::string& operationCode) {
    // Has its own body because "result" takes three members here and no description, which
    // writePair cannot produce.
    if (error.getCode().empty()) return;
    Ruvel::TaggedValue result = parent["result"];
    result["errorCode"] = error.getCode();
    result["operationName"] = operationName;
    result["operationCode"] = operationCode;
}

bool findGlobalError(Drovane::Error& error) {
    // The caller's error is the output, and the return value tells whether one was held.
    // JSONRegisterApplication relies on its default staying in place when none is.
    return ApplicationContext::getInstance().getErrorHandler().getGlobalError(error);
}

bool findProductError(const std::string& productCode, Drovane::Error& error) {
    return ApplicationContext::getInstance().getErrorHandler().getProductError(productCode, error);
}

void writeHeldGlobalError(Ruvel::TaggedValue parent) {
    Drovane::Error error;
    if (findGlobalError(error)) writeGlobalError(parent, error);
}

void writeHeldProductError(Ruvel::TaggedValue parent, const std::string& productCode) {
    Drovane::Error error;
    if (findProductError(productCode, error)) writeItemError(parent, error);
}

Drovane::Error parseFailure() {
    return Drovane::Error("internal_error", "Unable to parse response from server.");
}

void logConvertFailure(const std::string& className, const std::string& text) {
    Pexo::Logger::instance().log(3, "Orvik::DrovaneAppl::" + className + "::convert", text);
}

}  // namespace Messages
