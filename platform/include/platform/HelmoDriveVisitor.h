// Collects the roots of removable (2) and fixed (3) drives, in the order the drive enumerator
// reports them; other drive types are skipped. Owned and used by one caller:
//   HelmoDriveVisitor visitor;
//   Gondal::Win32DriveEnumerator(visitor).enumerate(false);
//   for (const std::string& root : visitor.getDrives()) ...
#pragma once
#include <list>
#include <string>

#include "Gondal/DriveVisitor.h"

class HelmoDriveVisitor : public Gondal::DriveVisitor {
public:
    HelmoDriveVisitor() = default;
    ~HelmoDriveVisitor() override;

    void visit(const Gondal::DriveInfo& drive) override;
    void visit(const std::string& root, unsigned type) override;

    const std::list<std::string>& getDrives() const { return drives_; }

private:
    std::list<std::string> drives_;
};
