// A card reader on a temporary folder listed in the drive table, beside the download folder
// and the fixed drive of the shared device fixture.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "Common/KordoPluginCardReaderDevice.h"
#include "DeviceFixture.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"

namespace KordoTest {

// Makes a folder immutable (chattr +i) while alive, so that not even root can add or
// delete its entries; ok() is false where the file system or the machine does not allow
// it, and the test then skips.
class ImmutableFolder {
public:
    explicit ImmutableFolder(const std::string& folder);
    ~ImmutableFolder();
    bool ok() const { return ok_; }

private:
    std::string folder_;
    bool ok_ = false;
};

class CardFixture : public DeviceFixture {
protected:
    void SetUp() override;
    void TearDown() override;
    KordoPlugin::Device& device() override { return *device_; }

    static bool exists(const std::string& path);
    // Every file and folder below folder, relative, sorted ("a/", "a/b.korb").
    static std::vector<std::string> tree(const std::string& folder);
    // A chart file: a header whose stored checksum and length match the content.
    static std::string chartFile(std::size_t size, unsigned seed) {
        return signChart(pattern(size, seed), static_cast<std::uint32_t>(size));
    }
    // Starts the operation and, while it waits in the open of heldFile, puts a link to
    // temp_/elsewhere in the card root's place; once the operation has ended the card is put
    // back. Tests skip where an open cannot be held (HeldOpen::available).
    void runWithCardRootSwapped(KordoPlugin::OperationCode code, Kavel::Event& request,
                                const std::string& heldFile, const std::string& finalTag);

    std::string card_;  // the card reader's root
    std::string volumeLog_;
    std::shared_ptr<KordoPlugin::CardReaderDevice> device_;
};

}  // namespace KordoTest
