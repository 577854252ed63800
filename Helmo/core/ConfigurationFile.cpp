/*
 * Ties a JSON document to one file and puts a single lock around its reads, writes, loads and
 * saves. placeIn sets the path first; readFile then loads and classifies the file, and saveFile
 * writes it back with the stored mode. The overrides take the lock and pass on to JSONDocument, so
 * virtual calls through the base class are guarded too.
 */
#include "core/ConfigurationFile.h"

#include "platform/FileUtils.h"

ConfigurationFile::ConfigurationFile(const char* name, unsigned mode) : name_(name), mode_(mode) {}
ConfigurationFile::~ConfigurationFile() = default;

void ConfigurationFile::setSystemInfo(HelmoSystemInfo* info) {
    ScopedLock lock(&mutex_);
    systemInfo_ = info;
}

// The lock covers the pointer only, not the object it points to.
HelmoSystemInfo* ConfigurationFile::getSystemInfo() const {
    ScopedLock lock(&mutex_);
    return systemInfo_;
}

std::string ConfigurationFile::getPath() const {
    ScopedLock lock(&mutex_);
    return path_;
}

void ConfigurationFile::saveFile() const {
    ScopedLock lock(&mutex_);
    if (!path_.empty()) save(path_, mode_);
}

void ConfigurationFile::load(const std::string& path) {
    ScopedLock lock(&mutex_);
    Ruvel::JSONDocument::load(path);
}

void ConfigurationFile::save(const std::string& path, unsigned mode) const {
    ScopedLock lock(&mutex_);
    Ruvel::JSONDocument::save(path, mode);
}

std::string ConfigurationFile::serialize() const {
    ScopedLock lock(&mutex_);
    return Ruvel::JSONDocument::serialize();
}

void ConfigurationFile::parse(size_t length, const char* text) {
    ScopedLock lock(&mutex_);
    Ruvel::JSONDocument::parse(length, text);
}

void ConfigurationFile::placeIn(const std::string& folder) {
    ScopedLock lock(&mutex_);
    path_ = folder + pathSeparator() + name_;
}

ConfigurationFile::Read ConfigurationFile::readFile() {
    ScopedLock lock(&mutex_);
    if (!fileExists(path_)) return Read::MISSING;
    try {
        load(path_);
        // Only an object can hold the sections; anything else is as bad as broken text.
        return json().is_object() ? Read::OBJECT : Read::BAD;
    } catch (const Tessan::Exception&) {
        // Only Tessan exceptions count as a bad file; others pass to the caller.
        return Read::BAD;
    }
}

std::string ConfigurationFile::getValue(const std::string& section, const std::string& key) const {
    ScopedLock lock(&mutex_);
    return getDocument().get(section).get(key).asString();
}

void ConfigurationFile::setValue(const std::string& section, const std::string& key,
                                 const std::string& value) {
    ScopedLock lock(&mutex_);
    if (!json().is_object()) json() = Ruvel::Json::object();
    Ruvel::Json& part = json()[section];
    // With "ApplServer" holding 5, setting "range" to "10" replaces the 5 by an object with that
    // one key.
    if (!part.is_object()) part = Ruvel::Json::object();
    part[key] = value;
}
