// A card volume for tests: an image of one of the file systems cards come with, mounted on
// a folder (ext4 through a kernel loop mount; FAT32 and exFAT through FUSE, as this kernel
// has neither) and unmounted again when the object goes, whichever way the test ends.
// Where this machine cannot make or mount the kind (no tools, no /dev/fuse, not root),
// reason() says why and the test skips with it. Used on one thread.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport {

struct CardKind {
    const char* name;      // a test name's suffix: "ext4", "fat32", "exfat"
    // Names that differ only in case are one file, and names with ":" or "?" are refused
    // (FAT and exFAT).
    bool caseInsensitive;
    bool under4GiB;     // files stop below 4 GiB (FAT32)
    bool unnamedFiles;  // files made without a name (O_TMPFILE): ext4
};
// ext4 (the tests' folders so far), FAT32 (SDHC cards) and exFAT (SDXC cards).
extern const std::vector<CardKind> CARD_KINDS;

class CardImage {
public:
    // Makes a sparse image of size bytes at image and mounts it on folder (which exists).
    // shared: other users may reach the mounted files too (FUSE's allow_other), as a card
    // the desktop mounted is reached by the service's own user.
    CardImage(const CardKind& kind, std::string image, std::string folder,
              std::uint64_t size = 64u << 20, bool shared = false);
    ~CardImage();
    CardImage(const CardImage&) = delete;
    CardImage& operator=(const CardImage&) = delete;

    // Empty while the image could be made and mounted; else why not.
    const std::string& reason() const { return reason_; }
    const std::string& image() const { return image_; }
    // What the driver reads the image through: its loop device (exFAT's), else the image.
    const std::string& device() const { return loop_.empty() ? image_ : loop_; }
    // Mounts the image again (after unmount, or an eject by the code under test).
    bool mount();
    // Unmounts (when still mounted) and waits until the driver is gone, so that the image
    // holds everything written.
    void unmount();

    // Takes the card out under a running program, as pulling it from its reader does:
    // the FUSE driver of a FAT32 card ends at once, and every later call on the mounted
    // folder fails ("Transport endpoint is not connected") until unmount. False for a
    // kind this cannot do.
    bool pull();

    // Whether folder is a mount point now.
    static bool isMountPoint(const std::string& folder);
    // Runs a program with arguments (no shell), its output dropped unless out is given;
    // true when it exits with 0.
    static bool run(const std::vector<std::string>& args, std::string* out = nullptr,
                    pid_t* background = nullptr);

private:
    CardKind kind_;
    std::string image_, folder_, reason_;
    bool shared_ = false;
    std::string loop_;   // exFAT's loop device, while mounted
    pid_t driver_ = -1;  // fusefat, run in the foreground as this process's child
};

}  // namespace TestSupport
