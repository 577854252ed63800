// The answer to a purchase restore ("restore_apple_purchase_rsp"): per map its code and
// result, and "result".
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "Drovane/Responses.h"

class JSONRestoreApplePurchases : public Ruvel::JSONDocument {
public:
    explicit JSONRestoreApplePurchases(const Drovane::Responses::RestoreApplePurchases& response);

private:
    void convert(const Drovane::Responses::RestoreApplePurchases& response);
};
