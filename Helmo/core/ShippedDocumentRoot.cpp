// The first start's copy of the shipped document root: see core/ShippedDocumentRoot.h.
#include "core/ShippedDocumentRoot.h"

#include <filesystem>
#include <system_error>

#include "Pexo/Logger.h"

namespace ShippedDocumentRoot {

namespace {
const char* const TAG = "Orvik::DrovaneAppl::ShippedDocumentRoot::seed";
namespace fs = std::filesystem;
}  // namespace

// Returns true also when there is nothing to do, because root exists or no shipped folder is
// there.
bool seed(const std::string& root, const std::string& shipped) {
    std::error_code error;
    // symlink_status does not follow links, so even a dangling link at root counts as present and
    // is left alone.
    if (fs::exists(fs::symlink_status(root, error)) || !fs::is_directory(shipped, error)) return true;
    // The copy grows under this name and is renamed last, so an interrupted one never passes for
    // root.
    const std::string part = root + ".part";
    fs::remove_all(part, error);
    error.clear();
    fs::copy(shipped, part, fs::copy_options::recursive, error);
    if (!error) fs::rename(part, root, error);
    Pexo::Logger& logger = Pexo::Logger::instance();
    if (error) {
        // Taken before remove_all, which overwrites error.
        const std::string reason = error.message();
        fs::remove_all(part, error);
        logger.log(6, TAG, "Cannot copy the shipped document root " + shipped + " to " + root +
                               ": " + reason);
        return false;
    }
    logger.log(3, TAG, "Document root " + root + " made from " + shipped);
    return true;
}

}  // namespace ShippedDocumentRoot
