// One message of the application-server protocol: a kind, the text as bytes, and the
// connection id of the sender (set by the server on incoming messages). A plain value.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace Tessan {

class Message {
public:
    // Kinds used by the program: 1 a JSON protocol message, 3 a weather message.
    static constexpr int32_t KIND_PROTOCOL = 1;
    static constexpr int32_t KIND_WEATHER = 3;

    Message() = default;
    Message(int32_t kind, std::string text, int32_t connectionId = 0)
        : kind_(kind), text_(std::move(text)), connectionId_(connectionId) {}
    Message(int32_t kind, const char* data, size_t size, int32_t connectionId = 0)
        : kind_(kind), text_(data ? std::string(data, size) : std::string()),
          connectionId_(connectionId) {}

    int32_t getKind() const { return kind_; }
    void setKind(int32_t kind) { kind_ = kind; }

    // The bytes of the text (may hold any byte, also zero).
    const std::string& getText() const { return text_; }
    const char* getData() const { return text_.data(); }
    size_t getSize() const { return text_.size(); }
    void setText(std::string text) { text_ = std::move(text); }

    int32_t getConnectionId() const { return connectionId_; }
    void setConnectionId(int32_t id) { connectionId_ = id; }

private:
    int32_t kind_ = KIND_PROTOCOL;
    std::string text_;
    int32_t connectionId_ = 0;
};

}  // namespace Tessan
