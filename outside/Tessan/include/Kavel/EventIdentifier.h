// Identifier of a request: a process-wide unique number, copyable, used as a map key.
#pragma once

namespace Kavel {

class EventIdentifier {
public:
    // A new identifier with the next number of the one process-wide counter.
    EventIdentifier();
    explicit EventIdentifier(unsigned long value) : value_(value) {}

    unsigned long getValue() const { return value_; }

    bool operator==(const EventIdentifier& other) const { return value_ == other.value_; }
    bool operator!=(const EventIdentifier& other) const { return value_ != other.value_; }
    bool operator<(const EventIdentifier& other) const { return value_ < other.value_; }

private:
    unsigned long value_;
};

}  // namespace Kavel
