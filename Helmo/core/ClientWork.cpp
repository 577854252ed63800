/*
 * Keeps one unit of connection work per charged request in a map under the request number; execute
 * finds it again by the number in the answer's ID.
 */
#include "core/ClientWork.h"

#include <utility>

ClientWork::ClientWork() : Kavel::EventListener("ClientWork") {}

ClientWork::~ClientWork() = default;

void ClientWork::charge(unsigned long requestNumber, const Tessan::ConnectionHandle& connection) {
    std::shared_ptr<const void> hold = connection.openWork();
    if (!hold) return;
    std::lock_guard<std::mutex> lock(mutex_);
    holds_[requestNumber] = std::move(hold);
}

void ClientWork::execute(Kavel::Event& answer) {
    std::shared_ptr<const void> done;  // given back after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = holds_.find(answer.getID().getValue());
    // Answers to requests that were never charged end here.
    if (it == holds_.end()) return;
    done = std::move(it->second);
    holds_.erase(it);
}
