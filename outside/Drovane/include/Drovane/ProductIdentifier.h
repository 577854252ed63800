// Names one product to the core library: product code, delivery ("download",
// "card_program", ...) and the SD device id (empty unless the product goes to a card).
#pragma once
#include <string>

namespace Drovane {

class ProductIdentifier {
public:
    ProductIdentifier() = default;
    ProductIdentifier(std::string productCode, std::string delivery, std::string sdDeviceId)
        : productCode_(std::move(productCode)),
          delivery_(std::move(delivery)),
          sdDeviceId_(std::move(sdDeviceId)) {}

    const std::string& getProductCode() const { return productCode_; }
    const std::string& getDelivery() const { return delivery_; }
    const std::string& getSdDeviceId() const { return sdDeviceId_; }
    void setProductCode(const std::string& value) { productCode_ = value; }
    void setDelivery(const std::string& value) { delivery_ = value; }
    void setSdDeviceId(const std::string& value) { sdDeviceId_ = value; }

    // "code/delivery/sdDeviceId", for log lines.
    std::string toString() const { return productCode_ + "/" + delivery_ + "/" + sdDeviceId_; }

    bool operator==(const ProductIdentifier& o) const {
        return productCode_ == o.productCode_ && delivery_ == o.delivery_ &&
               sdDeviceId_ == o.sdDeviceId_;
    }

private:
    std::string productCode_;
    std::string delivery_;
    std::string sdDeviceId_;
};

}  // namespace Drovane
