// Browser commands on the running program's web front: the request path (command naming),
// the query and form parameters, and every command's JSON body, sent over HTTP from the
// program's own page.
//
// Input: one flag byte, the request target up to the first new line, then the body.
// Flags: 1 POST (else GET), 2 JSON body (else a form), 4 no Origin header.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "RunningProgram.h"

namespace {

// Every byte outside plain URL characters is sent percent-encoded, so the program sees
// exactly the fuzzed bytes after decoding.
std::string encodeTarget(const std::string& raw) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : raw) {
        if (c > 0x20 && c < 0x7F && c != '%' && c != '#') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Commands that move the chart folder or rewrite the settings: the fuzzer's random
// folders would be created on the machine that runs it.
bool changesSettings(const std::string& target) {
    for (const char* name : {"applysettings", "submitpath", "settings.html"})
        if (target.find(name) != std::string::npos) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzSupport::Ports& ports = FuzzSupport::runningProgram();
    FuzzSupport::Input input(data, size);
    const uint8_t flags = input.byte();
    const std::string target = input.until('\n');
    const std::string body = input.rest();
    if (changesSettings(target)) return 0;

    const std::string host = "127.0.0.1:" + std::to_string(ports.web);
    std::string request = std::string(flags & 1 ? "POST" : "GET") + " /" + encodeTarget(target) +
                          " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!(flags & 4)) request += "Origin: http://" + host + "\r\n";
    if (flags & 1) {
        request += std::string("Content-Type: ") +
                   (flags & 2 ? "application/json" : "application/x-www-form-urlencoded") + "\r\n";
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "Connection: close\r\n\r\n";
    if (flags & 1) request += body;
    FuzzSupport::exchange(ports.web, request);
    return 0;
}
