// The core-library requests that client messages started and that are not answered yet.
// Each holds one unit of its connection's work (ConnectionHandle::openWork) from the request
// listener's submit until the answer's listeners have run, so a client that sends requests
// faster than they are done is read only as fast as they are answered, and others are
// served meanwhile. Owned by ApplicationContext; charge runs on the thread that delivers a
// client message, execute on the core library's delivery thread (bound by Root to every
// answer tag after the answering listeners).
#pragma once
#include <map>
#include <memory>
#include <mutex>

#include "Kavel/EventListener.h"
#include "Tessan/ConnectionHandle.h"

class ClientWork : public Kavel::EventListener {
public:
    ClientWork();
    ~ClientWork() override;

    // The request numbered requestNumber counts as connection's work until it is answered.
    // Call before submitting it. Nothing for an empty handle.
    void charge(unsigned long requestNumber, const Tessan::ConnectionHandle& connection);
    // An answer: the work of its request, if charged, is given back.
    void execute(Kavel::Event& answer) override;

private:
    std::mutex mutex_;  // holds_
    std::map<unsigned long, std::shared_ptr<const void>> holds_;  // by request number
};
