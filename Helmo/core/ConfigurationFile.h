// One JSON configuration file in the data folder ("helmol.config", "sys.config"): the
// document, its path, the system information its defaults come from, and the document's
// one re-entrant lock, which every read, write, load and save takes. Saves are atomic
// (temporary file, fsync, rename) with the file's own mode. Reads never add members.
// Used from many threads; the subclasses own the rules of their file.
#pragma once
#include <string>

#include "Ruvel/JSONDocument.h"
#include "platform/Mutex_T.h"
#include "platform/ScopedLock.h"

class HelmoSystemInfo;

class ConfigurationFile : public Ruvel::JSONDocument {
public:
    ~ConfigurationFile() override;
    ConfigurationFile(const ConfigurationFile&) = delete;
    ConfigurationFile& operator=(const ConfigurationFile&) = delete;

    // Not owned.
    void setSystemInfo(HelmoSystemInfo* info);
    HelmoSystemInfo* getSystemInfo() const;

    std::string getPath() const;
    // Saves to the path; nothing while the path is empty. Failures throw.
    void saveFile() const;

    // The document's lock, for callers that need several steps at once (re-entrant).
    Mutex_T<>& getMutex() const { return mutex_; }

    // JSONDocument operations, under the lock.
    void load(const std::string& path) override;
    void save(const std::string& path, unsigned mode = 0644) const override;
    std::string serialize() const override;
    void parse(size_t length, const char* text) override;
    using Ruvel::JSONDocument::parse;

protected:
    // name: the file's name in the data folder; mode: the mode it is saved with.
    ConfigurationFile(const char* name, unsigned mode);

    enum class Read {
        OBJECT,   // the file held a JSON object, now the document
        MISSING,  // no readable file: the document is as it was
        BAD,      // broken text or not an object: the document may hold what was read
    };
    // The path becomes folder + the file's name.
    void placeIn(const std::string& folder);
    Read readFile();

    // "section"."key" as text ("" when absent).
    std::string getValue(const std::string& section, const std::string& key) const;
    // Sets "section"."key"; a document or section of another type (a hand-edited file)
    // gives way to an object.
    void setValue(const std::string& section, const std::string& key, const std::string& value);

private:
    const char* name_;
    const unsigned mode_;
    std::string path_;
    HelmoSystemInfo* systemInfo_ = nullptr;
    mutable Mutex_T<> mutex_;
};
