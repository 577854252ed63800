/*
 * Lists the roots of fixed drives: the enumerator calls visit for the drives it finds, and only
 * those of type DRIVE_TYPE_FIXED are kept.
 */
#include "Common/KordoPluginHardDiskVisitor.h"

#include "Gondal/Win32DriveEnumerator.h"

namespace KordoPlugin {

void HardDiskVisitor::visit(const std::string& root, unsigned type) {
    if (type == Gondal::DRIVE_TYPE_FIXED) roots_.push_back(root);
}

std::list<std::string> HardDiskVisitor::listFixedDrives() {
    HardDiskVisitor visitor;
    Gondal::Win32DriveEnumerator(visitor).enumerate(false);
    return visitor.getRoots();
}

}  // namespace KordoPlugin
