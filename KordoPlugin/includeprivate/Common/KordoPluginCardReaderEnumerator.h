// Finds the card readers: every removable volume (drive type 2) the platform's drive
// enumerator reports becomes a CardReaderDevice named by its root. A root that stays seen
// keeps its device; a vanished one is cancelled, joined and dropped. Owned by the
// DeviceManager; enumerate() runs under the enumerator's mutex on the list-devices thread.
#pragma once
#include <set>
#include <string>

#include "Common/KordoPluginDeviceEnumerator.h"
#include "Gondal/DriveVisitor.h"

namespace KordoPlugin {

class CardReaderEnumerator : public DeviceEnumerator, public Gondal::DriveVisitor {
public:
    CardReaderEnumerator() = default;
    ~CardReaderEnumerator() override;

    void enumerate() override;
    void syncDevices();

    using Gondal::DriveVisitor::visit;
    void visit(const std::string& root, unsigned type) override;

private:
    std::set<std::string> seenRoots_;  // removable roots of the running enumeration
};

}  // namespace KordoPlugin
