// A product the core library keeps (the host context's product list, read by the
// plug-in's chart management).
#pragma once
#include <string>

#include "Drovane/Property.h"

namespace Drovane {
namespace Product {

class Info {
public:
    Info() = default;
    Info(std::string productCode, std::string productType, std::string delivery)
        : productCode_(std::move(productCode)),
          productType_(std::move(productType)),
          delivery_(std::move(delivery)) {}

    DROVANE_VALUE(std::string, ProductCode, productCode)
    DROVANE_VALUE(std::string, ProductType, productType)  // "chart", ...
    DROVANE_VALUE(std::string, Delivery, delivery)
    DROVANE_VALUE(std::string, Name, name)
    DROVANE_VALUE(std::string, Path, path)
};

}  // namespace Product
}  // namespace Drovane
