// A folder under /tmp made for one test and removed with everything in it afterwards.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

// Creates a uniquely named folder on construction and deletes its whole tree on destruction, while
// operator/ builds paths inside it for write and read. Missing parent folders are not created by
// write, and read gives an empty string for a file it cannot open.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/stavolo-test-XXXXXX";
        path_ = ::mkdtemp(name);
    }
    ~TempDir() {
        // Taking an error_code keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    static void write(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string path_;
};
