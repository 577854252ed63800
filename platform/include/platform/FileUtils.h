// Host file helpers of both deliverables. They never throw; a failure answers false.
#pragma once
#include <string>

// True when path opens for reading and is not a directory.
bool fileExists(const std::string& path);
// True when path is a directory; false when it is missing or cannot be examined.
bool isDirectory(const std::string& path);
// Creates one folder level; true only when it was created (an existing folder gives false).
bool createDirectory(const std::string& path);
// The separator between two host path pieces: "/".
const std::string& pathSeparator();
