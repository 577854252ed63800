// Charges the core-library work that a client message starts to the client's connection.
// MessageDispatcher opens a Scope on the connection's reader thread while the message's
// event is delivered; each request submitted meanwhile takes a ticket from it, and the core
// library keeps the ticket until the request is done. While a few tickets are open the
// connection is not read, so one client cannot queue work ahead of the others.
#pragma once
#include <memory>

#include "Tessan/ConnectionHandle.h"

namespace ClientWork {

// Work started on this thread while the scope lives is the connection's. Scopes nest: the
// inner one holds until it ends.
class Scope {
public:
    explicit Scope(const Tessan::ConnectionHandle& connection);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    const Tessan::ConnectionHandle* outer_;
};

// A new ticket of the current scope's connection; null outside a scope (browser commands,
// the core library's own follow-up requests).
std::shared_ptr<const void> ticket();

}  // namespace ClientWork
