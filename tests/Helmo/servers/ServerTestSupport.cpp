#include "ServerTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Pexo/Logger.h"
#include "nlohmann/json.hpp"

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

std::string get(unsigned short port, const std::string& target, const std::string& headers,
                bool* timedOut) {
    return httpRequest(port, "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n", timedOut);
}

std::string ownPage(unsigned short port) {
    std::string self = "127.0.0.1:" + std::to_string(port);
    return "Host: " + self + "\r\nReferer: http://" + self + "/Index.html\r\n";
}

unsigned short waitForCardListed(const std::string& programData, const std::string& card) {
    const std::string sys = programData + "/Vexa/Stavolo/sys.config";
    unsigned short port = 0;
    waitFor([&] {
        std::ifstream in(sys);
        std::stringstream text;
        text << in.rdbuf();
        auto stored = nlohmann::json::parse(text.str(), nullptr, false);
        if (!stored.is_object()) return false;
        port = static_cast<unsigned short>(std::stoi(stored["WebServer"].value("port", std::string("0"))));
        return port != 0 && get(port, "/dvcmd/kordooperationprogress?operationCode=ping", ownPage(port))
                                    .rfind("HTTP/1.1 200", 0) == 0;
    }, 60000);
    // The plug-in finds its card readers when the devices are listed.
    const bool listed = port != 0 && waitFor([&] {
        return get(port, "/dvcmd/enumeratedevices?operationCode=list&callback=cb", ownPage(port))
                   .find(nlohmann::json(card).dump()) != std::string::npos;
    }, 60000);
    return listed ? port : 0;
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
