/*
 * Wraps a response callback so that a successful Install answer has its path replaced just before
 * it is passed on. The wrapper looks up the answer's code name in its own copy of the catalogue
 * and joins the matching setup product's first file to the chart folder. When that lookup yields
 * an empty string, the answer keeps the path it came with.
 */
#include "StoreInstallerPath.h"

#include <filesystem>

#include "Drovane/Responses.h"

namespace Drovane {

namespace {
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string text(const Json& object, const char* key) {
    auto it = object.find(key);
    // The type check comes first because get<std::string>() throws on a number or null.
    return (it != object.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// The installer of a setup product: its first file below the chart folder; "" when the
// product is no setup or its file name would leave the folder.
std::string installerOf(const Json& catalogue, const std::string& code, const std::string& folder) {
    auto products = catalogue.find("products");
    if (folder.empty() || products == catalogue.end() || !products->is_array()) return std::string();
    for (const Json& product : *products) {
        if (!product.is_object() || text(product, "code") != code) continue;
        const std::string type = text(product, "type");
        // The first entry with this code decides; a later duplicate is never reached.
        if (type != "updater" && type != "app_updater") return std::string();
        auto files = product.find("files");
        if (files == product.end() || !files->is_array() || files->empty() ||
            !(*files)[0].is_string())
            return std::string();
        // Normalising first moves any climb to the front: "a/../../x.exe" becomes "../x.exe", so
        // testing the first piece is enough. This works on the text alone, without touching the
        // disk.
        const fs::path relative = fs::path((*files)[0].get<std::string>()).lexically_normal();
        if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return std::string();
        return (fs::path(folder) / relative).string();
    }
    return std::string();
}
}  // namespace

std::function<void(Response*)> withInstallerPath(std::function<void(Response*)> post,
                                                 const nlohmann::ordered_json& catalogue,
                                                 const std::string& chartFolder) {
    // Captured by value, so the callback may outlive the arguments, but later catalogue changes do
    // not reach it.
    return [post, catalogue, chartFolder](Response* response) {
        auto* install = dynamic_cast<Responses::Install*>(response);
        if (install && install->getError().isSuccess()) {
            const std::string installer = installerOf(catalogue, install->getCodeName(), chartFolder);
            if (!installer.empty()) install->setPath(installer);
        }
        // Runs for every response, failed or of another type too, and only after the path is set.
        post(response);
    };
}

}  // namespace Drovane
