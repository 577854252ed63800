/*
 * Collects the roots of removable and fixed drives in the order visited; drives of other types are
 * dropped.
 */
#include "platform/HelmoDriveVisitor.h"

HelmoDriveVisitor::~HelmoDriveVisitor() = default;

void HelmoDriveVisitor::visit(const Gondal::DriveInfo& drive) { visit(drive.root, drive.type); }

void HelmoDriveVisitor::visit(const std::string& root, unsigned type) {
    if (type == Gondal::DRIVE_TYPE_REMOVABLE || type == Gondal::DRIVE_TYPE_FIXED) drives_.push_back(root);
}
