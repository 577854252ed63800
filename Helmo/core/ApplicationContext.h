// The main program's one application-wide object: the core library's root, the maps
// that route core answers back to the waiting browser request or client connection, the
// clients' open core work, the listener registry, the configuration, the error handler,
// the UI language, the background product, pointers to Root and the communicator, and the
// card-operation progress registry. Created on first use (Root's constructor, on the start
// thread) and never destroyed; every thread may use it.
//
// Locks: the context mutex guards the language, the background product and the progress
// registry as a whole and is taken before the registry's own lock; the routing maps and
// the listener registry are used through their own locks only.
#pragma once
#include <list>
#include <map>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "Drovane/Root.h"
#include "Kavel/EventIdentifier.h"
#include "Kavel/EventListener.h"
#include "core/BackgroundProduct.h"
#include "core/ClientWork.h"
#include "core/Configuration.h"
#include "core/ErrorHandler.h"
#include "core/OperationProgress.h"
#include "core/SocialLoginReturn.h"
#include "platform/LockedMap_T.h"
#include "platform/Mutex_T.h"
#include "platform/ScopedLock.h"

namespace Drovane {
class Error;
}
class Root;
class Communicator;

// "127.0.0.1": the only address the program listens on.
std::string makeLoopbackAddress();

class ApplicationContext {
public:
    static ApplicationContext& getInstance();

    ApplicationContext(const ApplicationContext&) = delete;
    ApplicationContext& operator=(const ApplicationContext&) = delete;

    Drovane::Root& getDrovaneRoot() { return drovaneRoot_; }
    // Core request number -> identifier of the waiting browser request.
    Services::LockedMap_T<unsigned long, Kavel::EventIdentifier>& getPendingWebRequests() {
        return pendingWebRequests_;
    }
    // Core request number -> client connection id.
    Services::LockedMap_T<unsigned long, long>& getPendingClientRequests() {
        return pendingClientRequests_;
    }
    // The core requests that client messages started, each holding its client back until
    // answered.
    ClientWork& getClientWork() { return clientWork_; }
    // Listener name -> listener; filled by Root::registerListeners, not owning.
    Services::LockedMap_T<std::string, Kavel::EventListener*>& getListenerRegistry() {
        return listeners_;
    }
    // The registered listener of that name, or null.
    Kavel::EventListener* findListener(const std::string& name);

    Configuration& getConfiguration() { return configuration_; }
    ErrorHandler& getErrorHandler() { return errorHandler_; }

    std::string getLanguage();
    void setLanguage(const std::string& language);
    BackgroundProduct getBackgroundProduct();
    void setBackgroundProduct(const BackgroundProduct& product);

    Root* getRoot() const {
        std::lock_guard<std::recursive_mutex> lock(rootMutex_);
        return root_;
    }
    // Root enters itself with the call that takes it down, and clears both (null, no call)
    // in its destructor; that waits while shutdownRoot runs.
    void setRoot(Root* root, std::function<void()> shutdown = {}) {
        std::lock_guard<std::recursive_mutex> lock(rootMutex_);
        root_ = root;
        rootShutdown_ = std::move(shutdown);
    }
    // Runs Root's shutdown while the Root cannot go away (the self-update's installer
    // thread). False when there is no Root.
    bool shutdownRoot() {
        std::lock_guard<std::recursive_mutex> lock(rootMutex_);
        if (!root_ || !rootShutdown_) return false;
        rootShutdown_();
        return true;
    }
    Communicator* getCommunicator() const { return communicator_; }
    void setCommunicator(Communicator* communicator) { communicator_ = communicator; }

    Mutex_T<>& getMutex() { return mutex_; }

    // "127.0.0.1:" and the stored web port.
    std::string getLocalWebAddress();

    // Progress registry; every operation under the context mutex.
    void createOperationProgress(const std::string& code, const std::string& type);
    void startOperationProgress(const std::string& code, uint64_t total);
    void updateOperationProgress(const std::string& code, uint64_t done, const std::string& message);
    void setOperationStatus(const std::string& code, const std::string& status);
    void setOperationError(const std::string& code, const Drovane::Error& error);
    void completeOperation(const std::string& code);
    // How many records of ended operations (completed or failed) are kept; the ones that
    // ended earliest beyond it are forgotten, so the registry does not grow with every
    // operation the service ever ran.
    static constexpr size_t KEPT_ENDED = 1000;
    // A copy; the not-found record for an unknown code (which is not inserted).
    OperationProgress getOperationProgress(const std::string& code);
    // The first record by code whose status is not "completed"; an empty record when none.
    OperationProgress getRunningOperation();

    // The return awaited from a social login the service started (opened by its redirect
    // to the store, taken by the web front's gate).
    SocialLoginReturn& getSocialLoginReturn() { return socialLoginReturn_; }

private:
    ApplicationContext();

    Drovane::Root drovaneRoot_;
    Services::LockedMap_T<unsigned long, Kavel::EventIdentifier> pendingWebRequests_;
    std::string language_;
    Services::LockedMap_T<std::string, Kavel::EventListener*> listeners_;
    Services::LockedMap_T<unsigned long, long> pendingClientRequests_;
    ClientWork clientWork_;
    Configuration configuration_;
    ErrorHandler errorHandler_;
    BackgroundProduct backgroundProduct_;
    Mutex_T<> mutex_;
    Root* root_ = nullptr;
    std::function<void()> rootShutdown_;  // Root's shutdown, set with root_
    mutable std::recursive_mutex rootMutex_;  // guards both and Root's lifetime for shutdownRoot
    Communicator* communicator_ = nullptr;
    Services::LockedMap_T<std::string, OperationProgress> progress_;
    // Codes of ended operations, each once, in the order they ended, and where each is.
    std::list<std::string> ended_;
    std::map<std::string, std::list<std::string>::iterator> endedAt_;
    void forgetEnded(const std::string& code);
    void recordEnded(const std::string& code);
    SocialLoginReturn socialLoginReturn_;
};
