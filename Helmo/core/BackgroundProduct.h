// The background chart product: identifier, product type and path. A plain value kept in
// the ApplicationContext (written by the Init and Install answers, read by the settings
// message).
#pragma once
#include <string>

class BackgroundProduct {
public:
    BackgroundProduct() = default;
    BackgroundProduct(std::string productId, std::string productType, std::string path)
        : productId_(std::move(productId)), productType_(std::move(productType)),
          path_(std::move(path)) {}

    const std::string& getProductId() const { return productId_; }
    const std::string& getProductType() const { return productType_; }
    const std::string& getPath() const { return path_; }

private:
    std::string productId_;
    std::string productType_;
    std::string path_;
};
