#include "ServerTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Pexo/Logger.h"
#include "Tessan/Framing.h"

namespace ServerTest {

TempDir::TempDir() {
    char pattern[] = "/tmp/helmo-servers-XXXXXX";
    char* made = mkdtemp(pattern);
    if (made) path_ = made;
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream out(path_ + "/" + name, std::ios::binary);
    out << content;
}

Client::Client(unsigned short port, int timeoutMs) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) close();
}

Client::~Client() { close(); }

void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Client::sendAll(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string Client::readToEnd(bool* timedOut) {
    std::string out;
    char buffer[8192];
    if (timedOut) *timedOut = false;
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && timedOut) *timedOut = true;
        return out;
    }
}

bool Client::readExactly(size_t n, std::string& out) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd_, &out[got], n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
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
    Tessan::Framing::decodeHeader(reinterpret_cast<const unsigned char*>(header.data()), kind,
                                  length);
    return readExactly(length, text);
}

std::string httpRequest(unsigned short port, const std::string& request, bool* timedOut) {
    Client client(port);
    if (!client.connected() || !client.sendAll(request)) return std::string();
    return client.readToEnd(timedOut);
}

std::string get(unsigned short port, const std::string& target, const std::string& headers,
                bool* timedOut) {
    return httpRequest(port, "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n", timedOut);
}

std::string ownPage(unsigned short port) {
    std::string self = "127.0.0.1:" + std::to_string(port);
    return "Host: " + self + "\r\nReferer: http://" + self + "/Index.html\r\n";
}

struct LogCapture::Shared {
    std::mutex mutex;
    std::vector<std::string> lines;
    bool active = true;
};

namespace {
// Owned by the logger; writes into the capture's shared state while that is active.
class CapturePolicy : public Pexo::LogPolicy {
public:
    explicit CapturePolicy(std::shared_ptr<LogCapture::Shared> shared) : shared_(std::move(shared)) {}
    void write(const std::string& line) override {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->active) shared_->lines.push_back(line);
    }

private:
    std::shared_ptr<LogCapture::Shared> shared_;
};
}  // namespace

LogCapture::LogCapture(int minLevel)
    : shared_(std::make_shared<Shared>()), previousLevel_(Pexo::Logger::instance().minLevel()) {
    Pexo::Logger::instance().addPolicy(new CapturePolicy(shared_));
    Pexo::Logger::instance().setMinLevel(minLevel);
}

LogCapture::~LogCapture() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->active = false;
    }
    Pexo::Logger::instance().setMinLevel(previousLevel_);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->lines;
}

bool LogCapture::contains(const std::string& text) const {
    for (const std::string& line : lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

RecordingListener::RecordingListener(const std::string& name, Action action)
    : Kavel::EventListener(name), action_(std::move(action)) {}

RecordingListener::~RecordingListener() = default;

void RecordingListener::execute(Kavel::Event& event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.emplace_back(event.clone());
    }
    changed_.notify_all();
    if (action_) action_(event);
}

std::vector<std::string> RecordingListener::types() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e->getType());
    return out;
}

size_t RecordingListener::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}

const Kavel::Event& RecordingListener::event(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return *events_.at(index);
}

bool RecordingListener::waitForCount(size_t wanted, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return events_.size() >= wanted; });
}

}  // namespace ServerTest
