// The simulated store's SD cards: a card is a removable drive of the drive enumerator, named
// by its root folder (the card plug-in's device name). The space query answers the card's
// size, the synchronisation compares the charts on the card with the products' files, and
// programming a card copies the product's files onto it.
#include <fstream>

#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Gondal/Win32DriveEnumerator.h"
#include "Gondal/Win32FileSystem.h"
#include "Store.h"
#include "StoreSupport.h"

namespace Drovane {

namespace {
using Json = nlohmann::ordered_json;
using namespace StoreSupport;
namespace fs = std::filesystem;

// The root of the inserted card named sdDeviceId ("" when no removable drive has that root).
std::string cardRoot(const std::string& sdDeviceId) {
    if (sdDeviceId.empty()) return std::string();
    const fs::path wanted = fs::path(sdDeviceId).lexically_normal();
    for (const Gondal::DriveInfo& drive : Gondal::Win32DriveEnumerator::listDrives()) {
        if (drive.type != Gondal::DRIVE_TYPE_REMOVABLE) continue;
        if (fs::path(drive.root).lexically_normal() == wanted ||
            fs::path(drive.root + "/").lexically_normal() == fs::path(sdDeviceId + "/").lexically_normal())
            return drive.root;
    }
    return std::string();
}

const Error NO_CARD("directory_not_found", "No SD card is inserted there");

// path below root, refusing one that would pass through a symbolic link on the card.
bool insideCard(const fs::path& root, const fs::path& relative) {
    fs::path walk = root;
    for (const fs::path& part : relative) {
        walk /= part;
        std::error_code error;
        if (fs::is_symlink(fs::symlink_status(walk, error))) return false;
    }
    return true;
}

std::uint64_t sizeOf(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    const auto size = fs::is_regular_file(status) ? fs::file_size(path, error) : 0;
    return error ? 0 : size;
}

// How much of product the card holds.
struct Held {
    std::size_t current = 0;  // files present with the store's size
    std::size_t present = 0;  // files present at all
    std::size_t total = 0;
};

Held heldFiles(const Json& product, const std::string& root) {
    Held count;
    auto files = product.find("files");
    if (files == product.end() || !files->is_array()) return count;
    for (const Json& file : *files) {
        const fs::path relative = file.is_string() ? safeRelative(file.get<std::string>()) : fs::path();
        ++count.total;
        if (relative.empty() || !insideCard(root, relative)) continue;
        const fs::path source = fs::path(Store::catalogueFolder()) / "files" / relative;
        const fs::path onCard = fs::path(root) / relative;
        std::error_code error;
        if (!fs::is_regular_file(fs::symlink_status(onCard, error))) continue;
        ++count.present;
        if (sizeOf(onCard) == sizeOf(source)) ++count.current;
    }
    return count;
}
}  // namespace

void Store::totalSpaceSD(const Request& request) {
    const auto& space = as<Requests::TotalSpaceSD>(request);
    auto response = answer<Responses::TotalSpaceSD>(request);
    response->setProductIdentifier(space.getProductIdentifier());
    response->setUsername(space.getUsername());
    response->setTotalSizeSD("0");
    const std::string root = cardRoot(space.getSdDeviceId());
    try {
        if (root.empty()) response->setError(NO_CARD);
        else response->setTotalSizeSD(std::to_string(Gondal::Win32FileSystem::getTotalSpace(root)));
    } catch (const std::exception&) {
        response->setError(NO_CARD);
    }
    post_(response.release());
}

// The named product (or, with no product named, every card product the card holds part of)
// against the card: "ready" when the card holds all of its files as the store has them.
void Store::syncSD(const Request& request) {
    const auto& sync = as<Requests::SyncSD>(request);
    const std::string code = sync.getProductIdentifier().getProductCode();
    // The programming command names its card in the product identifier only.
    const std::string card =
        sync.getSdDeviceId().empty() ? sync.getProductIdentifier().getSdDeviceId() : sync.getSdDeviceId();
    auto response = answer<Responses::SyncSD>(request);
    response->setProductIdentifier(sync.getProductIdentifier());
    response->setDeviceId(card);
    response->setStoreUrl(text(catalogue_, "storeUrl"));
    const std::string root = cardRoot(card);
    std::vector<const Json*> products;
    if (!code.empty()) {
        if (const Json* product = findProduct(code)) {
            response->setName(text(*product, "name"));
            response->setDescription(text(*product, "description"));
            response->setVersion(text(*product, "version"));
            products.push_back(product);
        } else {
            response->setError(Error("product_not_found", "Unknown product"));
        }
    } else if (!root.empty()) {
        auto all = catalogue_.find("products");
        if (all != catalogue_.end() && all->is_array())
            for (const Json& product : *all)
                if (product.is_object() && text(product, "delivery") == "card_program" &&
                    heldFiles(product, root).present > 0)
                    products.push_back(&product);
    }
    if (root.empty()) response->setError(NO_CARD);
    bool needed = false;
    for (const Json* product : products) {
        const Held held = heldFiles(*product, root);
        if (root.empty() || held.current < held.total) needed = true;
    }
    response->setSyncNeeded(needed);
    response->setProductStatus(needed ? Error("sync_needed", "The card does not hold the product's current files")
                                      : Error("ready", ""));
    post_(response.release());
}

// Copies the product's files onto the card (each through a temporary file), from its
// staging folder when it was downloaded, else from the store.
void Store::programCard(const ProductIdentifier& product, const Json& entry, Response& done) {
    const std::string root = cardRoot(product.getSdDeviceId());
    if (root.empty()) return done.setError(NO_CARD);
    const fs::path staging = stagingFolder(chartFolder(), product.getProductCode());
    auto files = entry.find("files");
    if (files == entry.end() || !files->is_array()) return;
    for (const Json& file : *files) {
        const fs::path relative = file.is_string() ? safeRelative(file.get<std::string>()) : fs::path();
        if (relative.empty() || !insideCard(root, relative))
            return done.setError(Error("file_not_found", "Unusable product file"));
        fs::path source = staging / relative;
        std::error_code error;
        if (!fs::is_regular_file(source, error)) source = fs::path(catalogueFolder()) / "files" / relative;
        const fs::path target = fs::path(root) / relative;
        const fs::path partial = target.string() + ".part";
        fs::create_directories(target.parent_path(), error);
        if (!error) fs::copy_file(source, partial, fs::copy_options::overwrite_existing, error);
        if (!error) fs::rename(partial, target, error);
        if (error) {
            fs::remove(partial, error);
            return done.setError(Error("no left space", "Cannot write " + relative.string() + " on the card"));
        }
    }
    std::error_code ignored;
    fs::remove_all(staging, ignored);
}

}  // namespace Drovane
