// What the account answers share: storing the account data of an answer in sys.config and
// saving both configuration files as one step, so two account answers arriving together
// are saved one after the other. Free functions; any thread. The configuration lock is
// released before the callers notify client applications (the communicator's lock comes
// first in the lock order).
#pragma once
#include <functional>
#include <string>

class PersistentConfiguration;

namespace ResponseListeners {

// Runs change on sys.config and saves both files, all under the configuration's lock.
// With migrate, the pending settings are moved into sys.config first.
void changeAccount(bool migrate, const std::function<void(PersistentConfiguration&)>& change);

// Account status after a settings answer: "registered" on success, "preregistered" when
// the store's social log-on expired, else "notregistered".
std::string statusAfterSettings(const std::string& errorCode);

}  // namespace ResponseListeners
