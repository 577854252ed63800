// What a start does with a configuration file of the data folder that is there but cannot
// be used (broken JSON, or no object in it): says where it breaks, never what it holds
// (secrets live in these files), and keeps it aside when defaults are to take its place,
// so that what the user wrote is not lost. Called on the start thread.
#pragma once
#include <string>

// Why the file at path cannot be used: "Cannot parse file <path>: parse error at line L,
// column C: ..." or that it holds no JSON object; empty when it is missing or usable.
std::string whyUnreadable(const std::string& path);

// Moves the file at path to path + ".bad" (an older one there gives way) and logs under
// tag, at level 5, where it went and why (reason).
void keepUnreadable(const std::string& path, const std::string& tag, const std::string& reason);
