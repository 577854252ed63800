#include "win32/VolumeControl.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "Gondal/Card.h"
#include "Gondal/Win32DriveEnumerator.h"
#include "Udisks.h"

namespace win32 {

namespace {

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// One open volume. Table volumes copy their line's flags at open.
struct Volume {
    std::string root;
    bool simulated = false;
    // simulated
    Gondal::DriveInfo drive;
    std::string table;
    int lockAttempts = 0;
    // real
    unsigned type = 0;
    std::string diskDir;  // sysfs folder of the whole disk
    std::string devNode;  // "/dev/sdb"
    std::string blockName;  // kernel name of the mounted device ("sdb1")
    bool dismounted = false;
    bool byUdisks = false;  // udisks2 dismounted it, and so ejects it too
};

std::mutex volumesMutex;
std::map<VolumeHandle, std::shared_ptr<Volume>> volumes;
VolumeHandle nextHandle = 1;

std::shared_ptr<Volume> find(VolumeHandle handle) {
    std::lock_guard<std::mutex> lock(volumesMutex);
    auto found = volumes.find(handle);
    return found == volumes.end() ? nullptr : found->second;
}

// Appends one step to the test's volume log.
void logStep(const std::string& line) {
    static std::mutex logMutex;
    const char* path = env("VEXA_VOLUME_LOG");
    if (!path) return;
    std::lock_guard<std::mutex> lock(logMutex);
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

bool findTableDrive(const std::string& root, Gondal::DriveInfo& drive) {
    const char* table = env("VEXA_DRIVE_TABLE");
    if (!table) return false;
    for (const auto& d : Gondal::Win32DriveEnumerator::readDriveTable(table)) {
        if (d.root == root) {
            drive = d;
            return true;
        }
    }
    return false;
}

bool readText(const std::string& path, std::string& text) {
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return true;
}

std::string unescapeMount(const std::string& text) {
    std::string out;
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string octal = text.substr(i + 1, 3);
            if (octal.size() == 3 && octal.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::strtol(octal.c_str(), nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The "MAJ:MIN" of the last mount on mountPoint, or "".
std::string mountDevice(const std::string& mountPoint) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line, device;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, majMin, root, point;
        if (!(fields >> id >> parent >> majMin >> root >> point)) continue;
        if (root == "/" && unescapeMount(point) == mountPoint) device = majMin;
    }
    return device;
}

bool scsiCommand(const std::string& devNode, const unsigned char* cdb, unsigned char length) {
    const int fd = ::open(devNode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char sense[32] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_NONE;
    io.cmd_len = length;
    io.cmdp = const_cast<unsigned char*>(cdb);
    io.mx_sb_len = sizeof(sense);
    io.sbp = sense;
    io.timeout = 10000;
    const bool ok = ::ioctl(fd, SG_IO, &io) == 0 && io.status == 0 && io.host_status == 0 &&
                    io.driver_status == 0;
    ::close(fd);
    return ok;
}

bool simulatedStep(const Volume& volume, const std::string& step, const char* failFlag) {
    logStep(step);
    return !volume.drive.hasFlag(failFlag);
}

}  // namespace

int VolumeControl::driveType(const std::string& volume) {
    if (env("VEXA_DRIVE_TABLE")) {
        Gondal::DriveInfo drive;
        return findTableDrive(volume, drive) ? static_cast<int>(drive.type) : 0;
    }
    for (const auto& d : Gondal::Win32DriveEnumerator::readMountTable("/proc/self/mountinfo", "/sys"))
        if (d.root == volume) return static_cast<int>(d.type);
    return 0;
}

VolumeHandle VolumeControl::open(const std::string& root) {
    auto volume = std::make_shared<Volume>();
    volume->root = root;
    const char* table = env("VEXA_DRIVE_TABLE");
    if (table && !findTableDrive(root, volume->drive)) return INVALID_VOLUME_HANDLE;
    if (table && !volume->drive.hasFlag("mounted")) {
        volume->simulated = true;
        volume->table = table;
        volume->type = volume->drive.type;
        logStep("open " + root);
    } else {
        // A real volume; a drive-table line flagged "mounted" names one too.
        const std::string majMin = mountDevice(root);
        if (majMin.empty()) return INVALID_VOLUME_HANDLE;
        volume->type = static_cast<unsigned>(driveType(root));
        char resolved[PATH_MAX];
        const std::string node = "/sys/dev/block/" + majMin;
        if (::realpath(node.c_str(), resolved)) {
            std::string dir = resolved;
            volume->blockName = dir.substr(dir.rfind('/') + 1);
            struct stat st {};
            if (::stat((dir + "/partition").c_str(), &st) == 0) dir = dir.substr(0, dir.rfind('/'));
            volume->diskDir = dir;
            std::ifstream uevent(dir + "/uevent");
            std::string line;
            while (std::getline(uevent, line))
                if (line.rfind("DEVNAME=", 0) == 0) volume->devNode = "/dev/" + line.substr(8);
        }
    }
    std::lock_guard<std::mutex> lock(volumesMutex);
    const VolumeHandle handle = nextHandle++;
    volumes[handle] = volume;
    return handle;
}

bool VolumeControl::queryRemovable(VolumeHandle handle, bool& removable) {
    auto volume = find(handle);
    if (!volume) return false;
    if (volume->simulated) {
        removable = volume->type == Gondal::DRIVE_TYPE_REMOVABLE;
        return true;
    }
    std::string flag;
    if (volume->diskDir.empty() || !readText(volume->diskDir + "/removable", flag)) {
        // A built-in SD slot reports 0 but holds removable cards.
        removable = volume->type == Gondal::DRIVE_TYPE_REMOVABLE;
        // A volume of the drive table without a block device of its own (a FUSE driver
        // on an image file) is what the table says.
        return !volume->diskDir.empty() || volume->drive.hasFlag("mounted");
    }
    removable = flag == "1" || volume->type == Gondal::DRIVE_TYPE_REMOVABLE;
    return true;
}

bool VolumeControl::flush(VolumeHandle handle, int& error, const Gondal::Card* card) {
    auto volume = find(handle);
    error = 0;
    if (!volume) {
        error = EBADF;
        return false;
    }
    if (volume->simulated && !simulatedStep(*volume, "flush", "flushfail")) {
        error = EIO;
        return false;
    }
    // The card's own file system, reached as the operation reached it: the desktop's
    // folder above it may be closed to this process.
    if (card != nullptr) return card->sync(error);
    if (volume->simulated) return true;
    // The descriptor is closed at once: a held one would keep the volume busy.
    const int fd = ::open(volume->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    const bool ok = ::syncfs(fd) == 0;
    if (!ok) error = errno;
    ::close(fd);
    return ok;
}

bool VolumeControl::lock(VolumeHandle handle) {
    auto volume = find(handle);
    if (!volume) return false;
    if (volume->simulated) {
        const int attempt = ++volume->lockAttempts;
        logStep("lock " + std::to_string(attempt));
        return attempt > volume->drive.flagNumber("lockfail", 0);
    }
    // Unmounting is the lock: it fails while another program keeps the volume open. Never
    // lazy, which would hide exactly that case. udisks2 first (the sandboxed service's own
    // unmount would not reach the rest of the system), umount2 where there is no udisks2.
    const udisks::Result result = udisks::unmount(volume->blockName);
    if (result == udisks::Result::Failed) return false;
    volume->byUdisks = result == udisks::Result::Done;
    if (!volume->byUdisks && ::umount2(volume->root.c_str(), 0) != 0) return false;
    volume->dismounted = true;
    return true;
}

bool VolumeControl::dismount(VolumeHandle handle) {
    auto volume = find(handle);
    if (!volume) return false;
    if (volume->simulated) {
        if (!simulatedStep(*volume, "dismount", "dismountfail")) return false;
        // As a real unmount leaves the mount table, the card leaves the drive table.
        Gondal::Win32DriveEnumerator::addDriveTableFlag(volume->table, volume->root, "ejected");
        volume->dismounted = true;
        return true;
    }
    return volume->dismounted;
}

bool VolumeControl::allowRemoval(VolumeHandle handle) {
    auto volume = find(handle);
    if (!volume) return false;
    if (volume->simulated) return simulatedStep(*volume, "allow-removal", "removalfail");
    if (volume->byUdisks) return true;  // udisks2's eject allows removal itself
    static const unsigned char cdb[6] = {0x1E, 0, 0, 0, 0, 0};  // PREVENT ALLOW MEDIUM REMOVAL
    return !volume->devNode.empty() && scsiCommand(volume->devNode, cdb, sizeof(cdb));
}

bool VolumeControl::eject(VolumeHandle handle) {
    auto volume = find(handle);
    if (!volume) return false;
    if (volume->simulated) return simulatedStep(*volume, "eject", "ejectfail");
    if (volume->byUdisks) return udisks::eject(volume->blockName) == udisks::Result::Done;
    static const unsigned char cdb[6] = {0x1B, 0, 0, 0, 0x02, 0};  // START STOP UNIT, LoEj
    return !volume->devNode.empty() && scsiCommand(volume->devNode, cdb, sizeof(cdb));
}

bool VolumeControl::close(VolumeHandle handle) {
    std::shared_ptr<Volume> volume;
    {
        std::lock_guard<std::mutex> lock(volumesMutex);
        auto found = volumes.find(handle);
        if (found == volumes.end()) return false;
        volume = found->second;
        volumes.erase(found);
    }
    if (volume->simulated) return simulatedStep(*volume, "close", "closefail");
    return true;
}

unsigned long VolumeControl::lockRetryMs() {
    const char* text = env("VEXA_LOCK_RETRY_MS");
    if (!text) return 500;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    return end && *end == '\0' ? value : 500;
}

}  // namespace win32
