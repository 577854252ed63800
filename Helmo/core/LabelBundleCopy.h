// Private copies of checked label bundles, the only bundle files ICU is given. ICU keeps a
// bundle it opened once for the life of the process, keyed by its path, and maps the file
// shared: a bundle rewritten in place after the check would be read stale or half-new, with
// offsets from one version applied to the bytes of another. A copy is made from the bytes
// that were checked, lies in a folder of this process that nobody else can write, and is
// never rewritten: its folder is named after its content.
#pragma once
#include <string>

namespace Localization {

// The name of the copy inside its folder: ICU opens it directly, without parents or root.
extern const char BUNDLE_COPY_NAME[];  // "root"

// The folder holding bytes as BUNDLE_COPY_NAME ".res"; the same bytes give the same folder.
// Empty when the copy cannot be written.
std::string bundleCopyFolder(const std::string& bytes);

// Removes every copy. Only while ICU holds no bundle (after u_cleanup()).
void removeBundleCopies();

}  // namespace Localization
