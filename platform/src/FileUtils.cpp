/*
 * Forwards the path checks and folder creation to Gondal's Win32FileSystem, and hands out one
 * shared separator that is built on first use.
 */
#include "platform/FileUtils.h"

#include "Gondal/Win32FileSystem.h"

bool fileExists(const std::string& path) { return Gondal::Win32FileSystem::fileExists(path); }

bool isDirectory(const std::string& path) { return Gondal::Win32FileSystem::isDirectory(path); }

bool createDirectory(const std::string& path) { return Gondal::Win32FileSystem::createDirectory(path); }

const std::string& pathSeparator() {
    static const std::string separator = "/";
    return separator;
}
