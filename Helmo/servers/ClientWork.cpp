/*
 * Keeps a per-thread pointer to the connection being served, which Scope sets and restores and
 * ticket reads.
 */
#include "servers/ClientWork.h"

namespace ClientWork {

namespace {
// Points at the caller's handle, not a copy, so that handle must outlive its Scope.
thread_local const Tessan::ConnectionHandle* current = nullptr;
}  // namespace

Scope::Scope(const Tessan::ConnectionHandle& connection) : outer_(current) { current = &connection; }

Scope::~Scope() { current = outer_; }

std::shared_ptr<const void> ticket() { return current ? current->openWork() : nullptr; }

}  // namespace ClientWork
