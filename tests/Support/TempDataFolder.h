// A temporary common application-data folder for one test: PROGRAMDATA points at it while
// the fixture lives, and it is removed afterwards.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Makes a fresh folder and points PROGRAMDATA at it; the destructor restores the variable and then
// deletes the tree. The environment belongs to the whole process, so objects that overlap must be
// destroyed in reverse order for the first value to come back. The static read and write take full
// paths, usually built from root() or data().
class TempDataFolder {
public:
    TempDataFolder() {
        char pattern[] = "/tmp/helmocore-XXXXXX";
        root_ = ::mkdtemp(pattern);
        const char* old = std::getenv("PROGRAMDATA");
        // Tells an unset variable from one set to an empty string, as old_ is empty in both cases.
        hadOld_ = old != nullptr;
        if (old) old_ = old;
        ::setenv("PROGRAMDATA", root_.c_str(), 1);
    }
    ~TempDataFolder() {
        if (hadOld_) ::setenv("PROGRAMDATA", old_.c_str(), 1);
        else ::unsetenv("PROGRAMDATA");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TempDataFolder(const TempDataFolder&) = delete;
    TempDataFolder& operator=(const TempDataFolder&) = delete;

    const std::string& root() const { return root_; }
    // The program's data folder inside it.
    std::string data() const { return root_ + "/Vexa/Stavolo"; }

    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void write(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

private:
    std::string root_;
    std::string old_;
    bool hadOld_ = false;
};
