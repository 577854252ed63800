// Clients that send their requests slowly to a local port, all driven from one thread:
// each sends its head (or the start of it) at once, then a piece every 100 ms, and reads
// whatever comes back. Used by the program's tests of slow senders; the test thread reads
// the results once run() has returned or stop() was called.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

class SlowClients {
public:
    struct Kind {
        std::string head;  // sent at once
        size_t length;     // bytes sent after it, a piece at a time
        size_t piece;      // bytes a piece
        bool chunked;      // each piece a chunk, and the last chunk at the end
    };
    struct Client {
        explicit Client(Kind k) : kind(std::move(k)) {}
        Kind kind;
        int fd = -1;
        size_t sent = 0;  // bytes of length sent
        bool finished = false;  // all handed to the socket
        bool refused = false;   // a send failed: the program stopped reading
        std::string pending;    // what the socket did not take yet
        std::string answer;     // what came back before the program closed it
        bool closed = false;
    };

    explicit SlowClients(unsigned short port) : port_(port) {}
    ~SlowClients() {
        for (Client& client : clients_)
            if (client.fd >= 0) ::close(client.fd);
    }
    SlowClients(const SlowClients&) = delete;
    SlowClients& operator=(const SlowClients&) = delete;

    void add(const Kind& kind, int count) {
        for (int i = 0; i < count; ++i) {
            clients_.push_back(Client(kind));
            open(clients_.back());
        }
    }

    // Paces every client until enough have been closed by the program (all by default),
    // or until stop() or the limit. reconnect: a client the program closed starts again on
    // a new connection (its last answer kept in answers()).
    void run(std::chrono::seconds limit, bool reconnect = false, size_t enough = SIZE_MAX) {
        const auto end = std::chrono::steady_clock::now() + limit;
        auto tick = std::chrono::steady_clock::now();
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            if (closedCount() >= enough) return;
            bool open = false;
            for (Client& client : clients_) {
                if (client.closed && reconnect) {
                    answers_.push_back(client.answer);
                    client = Client(Kind(client.kind));
                    this->open(client);
                }
                if (client.closed) continue;
                open = true;
                if (std::chrono::steady_clock::now() >= tick) sendPiece(client);
            }
            if (!open) return;
            if (std::chrono::steady_clock::now() >= tick) tick += std::chrono::milliseconds(100);
            readAnswers(tick);
        }
    }
    void stop() { stop_ = true; }

    size_t closedCount() const {
        return static_cast<size_t>(std::count_if(clients_.begin(), clients_.end(),
                                                 [](const Client& client) { return client.closed; }));
    }

    const std::vector<Client>& clients() const { return clients_; }
    // The answers of the connections the program closed and that were opened again.
    const std::vector<std::string>& answers() const { return answers_; }

    // The status line of an answer ("closed" when the program closed without one).
    static std::string status(const std::string& answer) {
        const size_t end = answer.find("\r\n");
        return end == std::string::npos ? std::string("closed") : answer.substr(0, end);
    }

private:
    void open(Client& client) {
        client.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            !sendAll(client.fd, client.kind.head)) {
            client.closed = true;
            ::close(client.fd);
            client.fd = -1;
        }
    }

    static bool sendAll(int fd, const std::string& data) {
        for (size_t done = 0; done < data.size();) {
            const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Sends what is pending, then the next piece, as far as the socket takes it now: a
    // program that stops reading must not stop the others' pacing.
    void sendPiece(Client& client) {
        if (client.refused) return;
        if (client.pending.empty() && !client.finished) {
            const size_t size = std::min(client.kind.piece, client.kind.length - client.sent);
            std::string data(size, 'x');
            if (client.kind.chunked && size) {
                char line[32];
                std::snprintf(line, sizeof line, "%zx\r\n", size);
                data = line + data + "\r\n";
            }
            client.sent += size;
            client.finished = client.sent == client.kind.length;
            if (client.finished && client.kind.chunked) data += "0\r\n\r\n";
            client.pending = std::move(data);
        }
        while (!client.pending.empty()) {
            const ssize_t n = ::send(client.fd, client.pending.data(), client.pending.size(),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                client.pending.erase(0, static_cast<size_t>(n));
            } else {
                // A refused client may find its connection reset: its answer is read all the same.
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) client.refused = true;
                return;
            }
        }
    }

    void readAnswers(std::chrono::steady_clock::time_point until) {
        std::vector<pollfd> entries;
        std::vector<Client*> owners;
        for (Client& client : clients_) {
            if (client.closed) continue;
            entries.push_back(pollfd{client.fd, POLLIN, 0});
            owners.push_back(&client);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (::poll(entries.data(), entries.size(), std::max<int>(0, static_cast<int>(left.count()))) <= 0) return;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (!entries[i].revents) continue;
            char buffer[4096];
            const ssize_t n = ::recv(entries[i].fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                owners[i]->answer.append(buffer, static_cast<size_t>(n));
                continue;
            }
            owners[i]->closed = true;
            ::close(owners[i]->fd);
            owners[i]->fd = -1;
        }
    }

    const unsigned short port_;
    std::vector<Client> clients_;
    std::vector<std::string> answers_;
    std::atomic<bool> stop_{false};
};
