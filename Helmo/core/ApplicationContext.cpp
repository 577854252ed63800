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
    record.status = "success";
    progress_.set(code, record);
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
}

void ApplicationContext::completeOperation(const std::string& code) {
    ScopedLock lock(&mutex_);
    progress_[code].status = "completed";
    completed_.push_back(code);
    while (completed_.size() > KEPT_COMPLETED) {
        OperationProgress oldest;
        // A code used again since it completed belongs to its newer operation.
        if (progress_.find(completed_.front(), &oldest) && oldest.status == "completed")
            progress_.erase(completed_.front());
        completed_.pop_front();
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
        if (!found && record.status != "completed") {
            running = record;
            found = true;
        }
    });
    return running;
}
