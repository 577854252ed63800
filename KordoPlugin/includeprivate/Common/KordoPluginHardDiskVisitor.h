// Collects the roots of the fixed drives (type 3) in the order the platform's drive
// enumerator reports them. Used on one thread for one search.
#pragma once
#include <list>
#include <string>

#include "Gondal/DriveVisitor.h"

namespace KordoPlugin {

class HardDiskVisitor : public Gondal::DriveVisitor {
public:
    using Gondal::DriveVisitor::visit;
    void visit(const std::string& root, unsigned type) override;

    const std::list<std::string>& getRoots() const { return roots_; }

    // Lists the fixed drives once with a fresh visitor.
    static std::list<std::string> listFixedDrives();

private:
    std::list<std::string> roots_;
};

}  // namespace KordoPlugin
