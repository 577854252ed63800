#include "Gondal/Win32DriveEnumerator.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "Pexo/Logger.h"

namespace Gondal {

namespace {

const char* const TAG = "Gondal::Win32DriveEnumerator";

bool readFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

std::string trim(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return "";
    std::size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

std::vector<std::string> splitAt(const std::string& text, char delimiter) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, delimiter)) parts.push_back(part);
    if (!text.empty() && text.back() == delimiter) parts.emplace_back();
    return parts;
}

// One table line to a drive; false for comments, blank and malformed lines (the latter
// with the warning to log).
bool parseTableLine(const std::string& rawLine, DriveInfo& drive, std::string& warning) {
    std::string line = rawLine;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (trim(line).empty() || trim(line)[0] == '#') return false;
    std::vector<std::string> fields = splitAt(line, '\t');
    if (fields.size() < 2 || fields[1].empty()) {
        warning = "Drive table line without root ignored: " + line;
        return false;
    }
    std::string typeText = trim(fields[0]);
    char* end = nullptr;
    unsigned long type = std::strtoul(typeText.c_str(), &end, 10);
    if (typeText.empty() || *end != '\0' || type > 6) {
        warning = "Drive table line with a bad type ignored: " + line;
        return false;
    }
    drive.type = static_cast<unsigned>(type);
    drive.root = fields[1];
    drive.flags.clear();
    if (fields.size() > 2)
        for (const std::string& flag : splitAt(fields[2], ','))
            if (!trim(flag).empty()) drive.flags.push_back(trim(flag));
    return true;
}

// mountinfo writes blanks, tabs, new lines and backslashes as \ooo.
std::string unescapeMount(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() + 1) {
            const std::string digits = text.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string readFirstLine(const std::string& path) {
    std::string text;
    if (!readFile(path, text)) return "";
    return trim(text.substr(0, text.find('\n')));
}

bool isNetworkFileSystem(const std::string& type) {
    static const char* const kinds[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "9p", "fuse.sshfs"};
    for (const char* kind : kinds)
        if (type == kind) return true;
    return false;
}

// The drive type of a block device "major:minor" from sysfs; 0 when sysfs does not know it.
unsigned classifyBlockDevice(const std::string& sysfsRoot, const std::string& majorMinor,
                             const std::string& fsType) {
    std::string link = sysfsRoot + "/dev/block/" + majorMinor;
    char resolved[PATH_MAX];
    if (!::realpath(link.c_str(), resolved)) return DRIVE_TYPE_UNKNOWN;
    std::string device = resolved;
    // A partition's flags live on its disk, the folder above it.
    std::string disk = device;
    struct stat st {};
    if (::stat((device + "/partition").c_str(), &st) == 0) disk = device.substr(0, device.rfind('/'));
    std::string diskName = disk.substr(disk.rfind('/') + 1);

    if (diskName.compare(0, 2, "sr") == 0 || fsType == "iso9660" || fsType == "udf") return DRIVE_TYPE_CDROM;
    if (readFirstLine(disk + "/removable") == "1") return DRIVE_TYPE_REMOVABLE;
    if (diskName.compare(0, 6, "mmcblk") == 0 || disk.find("/mmc_host/") != std::string::npos ||
        disk.find("/mmc") != std::string::npos)
        return DRIVE_TYPE_REMOVABLE;
    return DRIVE_TYPE_FIXED;
}

std::vector<DriveInfo> listFromEnvironment() {
    const char* table = std::getenv("VEXA_DRIVE_TABLE");
    if (table && *table) return Win32DriveEnumerator::readDriveTable(table);
    return Win32DriveEnumerator::readMountTable("/proc/self/mountinfo", "/sys");
}

}  // namespace

DriveVisitor::~DriveVisitor() = default;
void DriveVisitor::visit(const DriveInfo& drive) { visit(drive.root, drive.type); }
void DriveVisitor::visit(const std::string&, unsigned) {}

bool DriveInfo::hasFlag(const std::string& name) const {
    for (const std::string& flag : flags)
        if (flag == name || flag.compare(0, name.size() + 1, name + "=") == 0) return true;
    return false;
}

long DriveInfo::flagNumber(const std::string& name, long fallback) const {
    for (const std::string& flag : flags) {
        if (flag.compare(0, name.size() + 1, name + "=") != 0) continue;
        std::string value = flag.substr(name.size() + 1);
        char* end = nullptr;
        long number = std::strtol(value.c_str(), &end, 10);
        if (!value.empty() && *end == '\0') return number;
    }
    return fallback;
}

void Win32DriveEnumerator::enumerate(bool) {
    if (!visitor_) return;
    for (const DriveInfo& drive : listDrives()) visitor_->visit(drive);
}

std::vector<DriveInfo> Win32DriveEnumerator::listDrives() { return listFromEnvironment(); }

namespace {
// Whether folder is a mount point of this process's mount table.
bool isMountPoint(const std::string& folder) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, majMin, root, point;
        if (!(fields >> id >> parent >> majMin >> root >> point)) continue;
        // Spaces and tabs in mount points are written as octal escapes.
        std::string plain;
        for (std::size_t i = 0; i < point.size(); ++i) {
            if (point[i] == '\\' && i + 3 < point.size()) {
                plain += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                plain += point[i];
            }
        }
        if (plain == folder) return true;
    }
    return false;
}
}  // namespace

namespace {
// The drives a drive table's text names (not ejected), before the "mounted" lines are
// checked against the mount table, and the warnings its parse logs.
struct ParsedTable {
    std::vector<DriveInfo> drives;
    std::vector<std::string> warnings;
};

ParsedTable parseTable(const std::string& text) {
    ParsedTable table;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        DriveInfo drive;
        std::string warning;
        if (!parseTableLine(line, drive, warning)) {
            if (!warning.empty()) table.warnings.push_back(warning);
            continue;
        }
        if (!drive.hasFlag("ejected")) table.drives.push_back(drive);
    }
    return table;
}

// The drives of a parsed table as enumerated now: its warnings logged, and a "mounted"
// line only while its root is a mount point.
std::vector<DriveInfo> enumerated(ParsedTable table) {
    for (const std::string& warning : table.warnings) Pexo::Logger::instance().log(5, TAG, warning);
    std::vector<DriveInfo> drives;
    for (DriveInfo& drive : table.drives)
        if (!drive.hasFlag("mounted") || isMountPoint(drive.root)) drives.push_back(std::move(drive));
    return drives;
}

bool sameStamp(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           sameStamp(a.st_mtim, b.st_mtim) && sameStamp(a.st_ctim, b.st_ctim);
}

// The drive table read last, parsed, reused while its file is unchanged: enumerations come
// with every page's poll, and cards come and go far more rarely.
struct TableCache {
    std::mutex mutex;
    bool valid = false;
    std::string path;
    struct stat file {};
    ParsedTable table;
};

TableCache& tableCache() {
    static TableCache* cache = new TableCache();  // never destroyed: threads may enumerate during exit
    return *cache;
}

// A file whose status changed this recently may change again within the file system's
// time-stamp step, keeping the stamps the cache compares: such a file is read every time.
constexpr time_t SETTLED_SECONDS = 2;
}  // namespace

std::vector<DriveInfo> Win32DriveEnumerator::parseDriveTable(const std::string& text) {
    return enumerated(parseTable(text));
}

std::vector<DriveInfo> Win32DriveEnumerator::readDriveTable(const std::string& path) {
    TableCache& cache = tableCache();
    struct stat before {};
    const bool stated = ::stat(path.c_str(), &before) == 0;
    if (stated) {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (cache.valid && cache.path == path && sameFile(cache.file, before)) return enumerated(cache.table);
    }
    std::string text;
    if (!readFile(path, text)) {
        Pexo::Logger::instance().log(5, TAG, "Drive table not readable: " + path);
        return {};
    }
    ParsedTable table = parseTable(text);
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Stated before the read: a change made since has a later stamp and is read next time.
    if (stated && before.st_ctim.tv_sec + SETTLED_SECONDS < now.tv_sec) {
        std::lock_guard<std::mutex> lock(cache.mutex);
        cache.valid = true;
        cache.path = path;
        cache.file = before;
        cache.table = table;
    }
    return enumerated(std::move(table));
}

bool Win32DriveEnumerator::addDriveTableFlag(const std::string& path, const std::string& root,
                                             const std::string& flag) {
    std::string text;
    if (!readFile(path, text)) return false;
    std::istringstream in(text);
    std::string line, out;
    bool found = false;
    while (std::getline(in, line)) {
        DriveInfo drive;
        std::string warning;
        const bool parsed = !found && parseTableLine(line, drive, warning);
        if (!warning.empty()) Pexo::Logger::instance().log(5, TAG, warning);
        if (parsed && drive.root == root) {
            found = true;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::vector<std::string> fields = splitAt(line, '\t');
            std::string flags = fields.size() > 2 ? trim(fields[2]) : "";
            flags += (flags.empty() ? "" : ",") + flag;
            line = fields[0] + "\t" + fields[1] + "\t" + flags;
        }
        out += line + "\n";
    }
    if (!found) return false;
    std::string temporary = path + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "w");
    if (!file) return false;
    bool ok = std::fwrite(out.data(), 1, out.size(), file) == out.size();
    ok = (std::fclose(file) == 0) && ok;
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

std::vector<DriveInfo> Win32DriveEnumerator::readMountTable(const std::string& mountinfoPath,
                                                            const std::string& sysfsRoot) {
    std::string text;
    if (!readFile(mountinfoPath, text)) {
        Pexo::Logger::instance().log(6, TAG, "Mount table not readable: " + mountinfoPath);
        return {};
    }
    // Every mount point in first-seen order; a later mount over the same point replaces the
    // earlier one, also when the later one is no drive.
    std::vector<DriveInfo> mounts;
    std::map<std::string, std::size_t> byMountPoint;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
        std::istringstream fields(line);
        std::vector<std::string> parts;
        std::string part;
        while (fields >> part) parts.push_back(part);
        std::size_t dash = 0;
        for (std::size_t i = 6; i < parts.size(); ++i)
            if (parts[i] == "-") {
                dash = i;
                break;
            }
        if (dash == 0 || dash + 1 >= parts.size()) continue;
        const std::string& majorMinor = parts[2];
        const std::string root = unescapeMount(parts[3]);
        const std::string mountPoint = unescapeMount(parts[4]);
        const std::string& fsType = parts[dash + 1];

        unsigned type = DRIVE_TYPE_UNKNOWN;
        // A mount of a sub-folder or a file is a bind mount, no drive; btrfs mounts its
        // subvolumes (root "/@home") that way, and those are drives.
        if (root != "/" && fsType != "btrfs") type = DRIVE_TYPE_UNKNOWN;
        else if (isNetworkFileSystem(fsType)) type = DRIVE_TYPE_REMOTE;
        else if (fsType != "squashfs" && majorMinor.compare(0, 2, "0:") != 0)
            type = classifyBlockDevice(sysfsRoot, majorMinor, fsType);
        if (type == DRIVE_TYPE_UNKNOWN && mountPoint == "/") type = DRIVE_TYPE_FIXED;

        DriveInfo drive;
        drive.root = mountPoint;
        drive.type = type;
        auto known = byMountPoint.find(mountPoint);
        if (known != byMountPoint.end()) {
            mounts[known->second] = drive;
        } else {
            byMountPoint[mountPoint] = mounts.size();
            mounts.push_back(drive);
        }
    }
    std::vector<DriveInfo> drives;
    for (const DriveInfo& mount : mounts)
        if (mount.type != DRIVE_TYPE_UNKNOWN) drives.push_back(mount);
    return drives;
}

}  // namespace Gondal
