/*
 * Gives the tests a scratch folder that lives as long as its object, whole-file reading, and a
 * one-shot GET that is built as raw request text and handed to httpRequest.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>


namespace TessanTest {

TempDir::TempDir() {
    // mkdtemp fills in the six X characters in place, so the template has to be a writable array.
    char pattern[] = "/tmp/tessan-test-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream out(file(name), std::ios::binary);
    out << content;
}

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string httpGet(unsigned short port, const std::string& path, const std::string& host) {
    const std::string h = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
    return httpRequest(port, "GET " + path + " HTTP/1.1\r\nHost: " + h + "\r\nConnection: close\r\n\r\n");
}

}  // namespace TessanTest
