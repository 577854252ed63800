/*
 * Holds state that the program's threads share and tracks card operations by code. An operation is
 * created, started with its total, updated as work proceeds, and ended by completion or by an
 * error. Both endings go through recordEnded, which keeps the latest KEPT_ENDED ended records and
 * erases older ones. The public progress calls hold the context mutex throughout, so no other call
 * can erase a record while its reference is in use.
 */
#include "core/ApplicationContext.h"

#include "Drovane/Error.h"

std::string makeLoopbackAddress() { return "127.0.0.1"; }

ApplicationContext::ApplicationContext() = default;

ApplicationContext& ApplicationContext::getInstance() {
    // Never destroyed: threads of the servers and the core library may still use it while
    // the process ends.
    static ApplicationContext* instance = new ApplicationContext();
    return *instance;
}

Kavel::EventListener* ApplicationContext::findListener(const std::string& name) {
    Kavel::EventListener* listener = nullptr;
    listeners_.find(name, &listener);
    return listener;
}

std::string ApplicationContext::getLanguage() {
    // The returned copy is made before the lock is released, so a concurrent setLanguage cannot
    // disturb it.
    ScopedLock lock(&mutex_);
    return language_;
}

void ApplicationContext::setLanguage(const std::string& language) {
    ScopedLock lock(&mutex_);
    language_ = language;
}

BackgroundProduct ApplicationContext::getBackgroundProduct() {
    ScopedLock lock(&mutex_);
    return backgroundProduct_;
}

void ApplicationContext::setBackgroundProduct(const BackgroundProduct& product) {
    ScopedLock lock(&mutex_);
    backgroundProduct_ = product;
}

std::string ApplicationContext::getLocalWebAddress() {
    int port = configuration_.getPersistentConfiguration().getWebPort();
    return makeLoopbackAddress() + ":" + std::to_string(port);
}

void ApplicationContext::createOperationProgress(const std::string& code, const std::string& type) {
    ScopedLock lock(&mutex_);
    OperationProgress record;
    record.operationCode = code;
    record.operationType = type;
    // Anything but "completed" counts as running, so getRunningOperation can find the operation
    // even before its total is set.
    record.status = "success";
    progress_.set(code, record);
    forgetEnded(code);  // running again: kept until this operation ends
}

void ApplicationContext::startOperationProgress(const std::string& code, uint64_t total) {
    ScopedLock lock(&mutex_);
    OperationProgress& record = progress_[code];
    record.total = total;
    record.percent = 0.0;
    record.done = 0;
}

void ApplicationContext::updateOperationProgress(const std::string& code, uint64_t done,
                                                 const std::string& message) {
    ScopedLock lock(&mutex_);
    OperationProgress& record = progress_[code];
    record.update(done);
    record.message = message;
}

void ApplicationContext::setOperationStatus(const std::string& code, const std::string& status) {
    ScopedLock lock(&mutex_);
    progress_[code].status = status;
}

void ApplicationContext::setOperationError(const std::string& code, const Drovane::Error& error) {
    ScopedLock lock(&mutex_);
    OperationProgress& record = progress_[code];
    record.status = error.getCode();
    record.errorDescription = error.getDescr();
    recordEnded(code);
}

void ApplicationContext::completeOperation(const std::string& code) {
    ScopedLock lock(&mutex_);
    progress_[code].status = "completed";
    recordEnded(code);
}

// The caller holds the context mutex. The stored iterator takes the code out of the list without a
// search; a code that has not ended changes nothing.
void ApplicationContext::forgetEnded(const std::string& code) {
    auto it = endedAt_.find(code);
    if (it == endedAt_.end()) return;
    ended_.erase(it->second);
    endedAt_.erase(it);
}

void ApplicationContext::recordEnded(const std::string& code) {
    // Dropping the old entry first moves a code that ends again to the back instead of listing it
    // twice.
    forgetEnded(code);
    endedAt_[code] = ended_.insert(ended_.end(), code);
    // With 1000 kept, the 1001st ended code pushes out the front one. pop_front comes last because
    // both erases read their key from that front element.
    while (ended_.size() > KEPT_ENDED) {
        progress_.erase(ended_.front());
        endedAt_.erase(ended_.front());
        ended_.pop_front();
    }
}

OperationProgress ApplicationContext::getOperationProgress(const std::string& code) {
    ScopedLock lock(&mutex_);
    OperationProgress record;
    if (!progress_.find(code, &record)) return OperationProgress::makeNotFound(code);
    return record;
}

OperationProgress ApplicationContext::getRunningOperation() {
    ScopedLock lock(&mutex_);
    OperationProgress running;
    bool found = false;
    progress_.forEach([&](const std::string&, const OperationProgress& record) {
        // The callback has no way to end the visit, so found keeps later records from replacing
        // the first match.
        if (!found && record.status != "completed") {
            running = record;
            found = true;
        }
    });
    return running;
}
