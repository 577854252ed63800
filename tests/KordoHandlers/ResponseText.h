// One line of text per card-operation response, so tests compare whole response orders:
// "WriteCardInit 100 copying", "WriteCardProgress 100 <card path> copying",
// "WriteCard success", "VerifyCard verify_mismatch Verify mismatch".
#pragma once
#include <string>

#include "Kavel/Event.h"

namespace KordoTest {

std::string describeResponse(const Kavel::Event& event);

// Every response tag of the six card-reader operations, and CancelOperation.
extern const char* const CARD_RESPONSE_TAGS[15];

}  // namespace KordoTest
