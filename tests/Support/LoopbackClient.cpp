/*
 * Wraps one blocking TCP descriptor that the constructor connects and close(), reset() or the
 * destructor gives up. The frame methods are built on sendAll and readExactly, so a failure in the
 * byte loops comes back as false from them too. A call interrupted by a signal is repeated, while
 * a time-out ends the loop it happens in.
 */
#include "LoopbackClient.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "Loopback.h"
#include "Tessan/Framing.h"

namespace TestSupport {

LoopbackClient::LoopbackClient(unsigned short port, int timeoutMs) {
    fd_ = connectLoopback(port);
    if (fd_ < 0) return;
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. The limit
    // holds for each single recv or send, so a peer that trickles bytes can keep a read loop going
    // for longer than timeoutMs.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

LoopbackClient::~LoopbackClient() { close(); }

void LoopbackClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void LoopbackClient::reset() {
    if (fd_ < 0) return;
    // Lingering for zero seconds turns the close into an RST, so the option has to be set before
    // the descriptor is closed.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

bool LoopbackClient::sendAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE and end the
        // test program instead of returning an error.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string LoopbackClient::readToEnd(bool* timedOut) {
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
        // Other errors, such as a reset, also return the bytes read so far but leave timedOut
        // false.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && timedOut) *timedOut = true;
        return out;
    }
}

bool LoopbackClient::readExactly(size_t size, std::string& out) {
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

bool LoopbackClient::sendFrame(int32_t kind, const std::string& text) {
    return sendAll(Tessan::Framing::encode(kind, text));
}

bool LoopbackClient::readFrame(int32_t& kind, std::string& text) {
    std::string header;
    if (!readExactly(Tessan::Framing::HEADER_SIZE, header)) return false;
    uint32_t length = 0;
    Tessan::Framing::decodeHeader(reinterpret_cast<const unsigned char*>(header.data()), kind,
                                  length);
    // A length of 0 reads nothing and succeeds with empty text.
    return readExactly(length, text);
}

bool LoopbackClient::closedByPeer() {
    char byte;
    for (;;) {
        ssize_t n = ::recv(fd_, &byte, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        // 0: orderly close; ECONNRESET also means the server dropped us. A time-out is not.
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
}

std::string httpRequest(unsigned short port, const std::string& request, bool* timedOut) {
    LoopbackClient client(port);
    if (!client.connected() || !client.sendAll(request)) return std::string();
    return client.readToEnd(timedOut);
}

}  // namespace TestSupport
