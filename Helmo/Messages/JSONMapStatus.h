// The product list for the browser: device texts, "productCount", one web product record
// per product, ["globalError"].
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "Drovane/Responses.h"

namespace Messages {

class JSONMapStatus : public Ruvel::JSONDocument {
public:
    explicit JSONMapStatus(const Drovane::Responses::MapStatus& response);

    // One product record, filled into element of "productInfoList".
    static void convertProduct(Ruvel::TaggedValue element,
                               const Drovane::Responses::MapStatus::ProductInfo& product);
};

}  // namespace Messages
