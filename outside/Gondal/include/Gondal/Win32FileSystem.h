// File-system queries and changes on host paths (narrow UTF-8 text). Stateless; any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace Gondal {

class Win32FileSystem {
public:
    struct Entry {
        std::string name;
        bool isDirectory = false;     // a folder, or a link to one
        bool isSymbolicLink = false;  // the entry itself is a link (walkers must not follow it)
    };

    // Bytes free to the caller on the file system of path; throws FileSystemException
    // "Failed to get free space info!".
    static std::uint64_t getFreeSpace(const std::string& path);
    // Total bytes of the file system of path; throws FileSystemException
    // "Failed to get total space info!".
    static std::uint64_t getTotalSpace(const std::string& path);
    // Removes the folder only when it is empty (never its contents); true when removed.
    static bool removeDirectory(const std::string& path);
    // Deletes a file (not a folder); true when deleted.
    static bool removeFile(const std::string& path);

    // A file exists only if it opens for reading and is not a directory.
    static bool fileExists(const std::string& path);
    static bool isDirectory(const std::string& path);
    // Creates one folder level; false when it exists already or cannot be made.
    static bool createDirectory(const std::string& path);
    // A regular file found by listFileSizes.
    struct FileSize {
        std::string path;
        std::uint64_t size = 0;
    };
    // Every regular file below the folder with its size, the path being the folder, "/"
    // (unless the folder ends with one) and the names below it: the folder's own files
    // first, then each sub-folder's, in the order the system lists them. One pass, one
    // status query a file; links are neither followed nor listed, and FIFOs or device
    // files are left out. A folder that cannot be read adds nothing.
    static std::vector<FileSize> listFileSizes(const std::string& folder);
    // Writes everything pending on the file system that holds path to its device
    // (syncfs); false when that fails.
    static bool syncFileSystem(const std::string& path);
    // Makes the folder's own entries (names created, renamed or removed) durable (fsync on
    // the folder); false when that fails.
    static bool syncDirectory(const std::string& path);

    // The kind of file system that holds path, as the mount table names it ("ext4",
    // "vfat", "exfat"); a FUSE driver's own name without "fuse." ("fusefat"), and for a
    // FUSE driver on a block device ("fuseblk") the kind the device holds (from the udev
    // database, else its boot sector: "vfat" or "exfat"). Empty when it cannot be told.
    static std::string fileSystemType(const std::string& path);
    // The same for the file system on device (a st_dev), read from the mount table alone.
    static std::string fileSystemTypeOfDevice(std::uint64_t device);

    // Every entry of the folder, "." and ".." included, in the order the system gives them.
    // Throws FileSystemException when the folder cannot be read.
    static std::vector<Entry> listDirectory(const std::string& path);

    Win32FileSystem() = delete;
};

}  // namespace Gondal
