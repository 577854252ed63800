/*
 * Builds a card reader on a temporary folder and can swap that folder for a link while an
 * operation is under way. The card, its drive table entry and its volume log all hang on the temp_
 * folder of the base fixture, whose SetUp and TearDown enclose the ones here. The swap depends on
 * its order: start the operation, wait until its open is held, rename, link, release.
 */
#include "HandlerFixture.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "Gondal/Win32SystemCommand.h"
#include "HeldOpen.h"

namespace fs = std::filesystem;

namespace KordoTest {

ImmutableFolder::ImmutableFolder(const std::string& folder) : folder_(folder) {
    ok_ = Gondal::Win32SystemCommand("chattr +i " + folder_).getExitCode() == 0;
}

ImmutableFolder::~ImmutableFolder() {
    // Undone only if it was set; a folder left immutable could not be emptied or deleted
    // afterwards.
    if (ok_) Gondal::Win32SystemCommand("chattr -i " + folder_);
}

void CardFixture::SetUp() {
    DeviceFixture::SetUp();
    card_ = temp_ + "/card";
    volumeLog_ = temp_ + "/volume.log";
    fs::create_directories(card_);
    writeDriveTable({"2\t" + card_});
    ::setenv("VEXA_VOLUME_LOG", volumeLog_.c_str(), 1);
    ::setenv("VEXA_LOCK_RETRY_MS", "1", 1);
    device_ = std::make_shared<KordoPlugin::CardReaderDevice>(card_);
}

void CardFixture::TearDown() {
    device_.reset();  // joins a thread that still runs
    ::unsetenv("VEXA_VOLUME_LOG");
    DeviceFixture::TearDown();
}

void CardFixture::runWithCardRootSwapped(KordoPlugin::OperationCode code, Kavel::Event& request,
                                         const std::string& heldFile, const std::string& finalTag) {
    {
        // The final answer of this operation: the device may be ready again before it is in.
        const std::size_t before = recorder_.count(finalTag);
        TestSupport::HeldOpen held(heldFile);
        ASSERT_TRUE(held.ok());
        start(code, request);
        // Renaming any earlier could hit the operation before it reached the open.
        held.waitUntilHeld();
        fs::rename(card_, temp_ + "/away");
        fs::create_directory_symlink(temp_ + "/elsewhere", card_);
        held.release();
        EXPECT_TRUE(recorder_.waitFor(finalTag, before + 1)) << "no " << finalTag << " response";
        waitUntilReady();
    }
    // Removes the link, not its target, and has to come first: a folder cannot be renamed onto a
    // link.
    fs::remove(card_);
    fs::rename(temp_ + "/away", card_);
}

// Looks at the entry itself, so a link with no target still exists.
bool CardFixture::exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

std::vector<std::string> CardFixture::tree(const std::string& folder) {
    std::vector<std::string> entries;
    std::error_code ignored;
    // A folder that cannot be opened yields the end iterator, and so an empty list.
    for (auto it = fs::recursive_directory_iterator(folder, ignored);
         it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(folder).string();
        // A link to a folder gets no slash and is not descended into.
        entries.push_back(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace KordoTest
