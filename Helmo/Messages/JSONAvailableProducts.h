// The product list for a client application ("availprods_rsp"): ready products and those
// with downloaded files that are not disabled, each at its own index (the others stay null).
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "Drovane/Responses.h"

namespace Messages {

class JSONAvailableProducts : public Ruvel::JSONDocument {
public:
    explicit JSONAvailableProducts(const Drovane::Responses::MapStatus& response);

    // One product record, filled into element of "productInfoList".
    static void convertProduct(Ruvel::TaggedValue element,
                               const Drovane::Responses::MapStatus::ProductInfo& product);
};

}  // namespace Messages
