#include "Drovane/DrovaneContext.h"

namespace Drovane {

DrovaneContext& DrovaneContext::instance() {
    // Never destroyed: plug-in threads may still read it while the process ends.
    static DrovaneContext* context = new DrovaneContext();
    return *context;
}

std::vector<std::string> DrovaneContext::getDownloadFolders() const {
    std::vector<std::string> folders;
    if (!settings_.getDownloadChartPath().empty()) folders.push_back(settings_.getDownloadChartPath());
    if (!dictionaryDownloadPath_.empty()) folders.push_back(dictionaryDownloadPath_);
    return folders;
}

std::size_t DrovaneContext::products(int /*role*/) const { return products_.size(); }

Product::Info DrovaneContext::getProductInfo(int /*role*/, std::size_t index) const {
    return index < products_.size() ? products_[index] : Product::Info();
}

}  // namespace Drovane
