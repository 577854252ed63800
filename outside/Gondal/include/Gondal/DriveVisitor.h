// What the drive enumerator reports, and the visitor interface it calls once per drive.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace Gondal {

// Windows drive-type numbers, as callers compare them.
constexpr unsigned DRIVE_TYPE_UNKNOWN = 0;
constexpr unsigned DRIVE_TYPE_NO_ROOT_DIR = 1;
constexpr unsigned DRIVE_TYPE_REMOVABLE = 2;
constexpr unsigned DRIVE_TYPE_FIXED = 3;
constexpr unsigned DRIVE_TYPE_REMOTE = 4;
constexpr unsigned DRIVE_TYPE_CDROM = 5;
constexpr unsigned DRIVE_TYPE_RAMDISK = 6;

// One drive: its root folder, its type and, from a drive table, its fault flags in the order
// written ("flushfail", "lockfail=3", ...). A flag is a name with an optional "=value".
struct DriveInfo {
    std::string root;
    unsigned type = DRIVE_TYPE_UNKNOWN;
    std::vector<std::string> flags;

    bool hasFlag(const std::string& name) const;
    // The value after "name=" as a number; fallback when absent or not a number.
    long flagNumber(const std::string& name, long fallback) const;
};

// Called by Win32DriveEnumerator on the enumerating thread, once per drive, in the order of
// the source (mount table or drive table). A visitor overrides either form; the record form
// forwards to the (root, type) form by default. Add `using Gondal::DriveVisitor::visit;` in a
// visitor that overrides only one form, so the other stays callable.
class DriveVisitor {
public:
    virtual ~DriveVisitor();
    virtual void visit(const DriveInfo& drive);
    virtual void visit(const std::string& root, unsigned type);
};

}  // namespace Gondal
