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

#include "Tessan/Framing.h"

namespace TessanTest {

TempDir::TempDir() {
    char pattern[] = "/tmp/tessan-test-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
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

Client::Client(unsigned short port, int timeoutSeconds) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

Client::~Client() { close(); }

void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Client::reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

bool Client::sendAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string Client::readToEnd(bool* timedOut) {
    std::string out;
    char buffer[65536];
    if (timedOut) *timedOut = false;
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && timedOut) *timedOut = true;
        return out;
    }
}

bool Client::readExactly(size_t size, std::string& out) {
    out.assign(size, '\0');
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd_, &out[done], size - done, 0);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Client::sendFrame(int32_t kind, const std::string& text) {
    return sendAll(Tessan::Framing::encode(kind, text));
}

bool Client::readFrame(int32_t& kind, std::string& text) {
    std::string header;
    if (!readExactly(Tessan::Framing::HEADER_SIZE, header)) return false;
    uint32_t length = 0;
    Tessan::Framing::decodeHeader(reinterpret_cast<const unsigned char*>(header.data()), kind, length);
    return readExactly(length, text);
}

bool Client::closedByPeer() {
    char byte;
    for (;;) {
        ssize_t n = ::recv(fd_, &byte, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        // 0: orderly close; ECONNRESET also means the server dropped us. A time-out is not.
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
}

std::string httpRequest(unsigned short port, const std::string& request, bool* timedOut) {
    Client client(port);
    if (!client.connected() || !client.sendAll(request)) return std::string();
    return client.readToEnd(timedOut);
}

std::string httpGet(unsigned short port, const std::string& path, const std::string& host) {
    const std::string h = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
    return httpRequest(port, "GET " + path + " HTTP/1.1\r\nHost: " + h + "\r\nConnection: close\r\n\r\n");
}

}  // namespace TessanTest
