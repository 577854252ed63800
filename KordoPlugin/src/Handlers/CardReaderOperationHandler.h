// What the six card-reader operation handlers share: the request's operation id, event
// identifier and listener taken in prepare, posting responses to the listener's event
// manager, the guard round the operation body that ends every run with exactly one final
// response, the stop rule of the cancellable operations, and the search for the source
// files of a write or a verify.
// Owned by its CardReaderDevice like every handler; the body runs on the handler's thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/KordoPluginCommandHandler.h"
#include "Drovane/Error.h"
#include "Kavel/EventIdentifier.h"

namespace Drovane {
class KordoRequest;
}

namespace KordoPlugin {

class CardReaderOperationHandler : public CommandHandler {
public:
    // One transfer block: 16 MiB.
    static constexpr std::uint32_t BLOCK_SIZE = 16u * 1024u * 1024u;

    // className: the handler's class name, the middle of its log tags.
    CardReaderOperationHandler(Device* device, const char* className);

protected:
    // The operation body. It ends early by calling fail(); a plug-in Exception or anything
    // else that escapes it becomes the operation's own error or "fail".
    virtual void runBody() = 0;
    // Posts the operation's final response carrying error.
    virtual void postFinal(const Drovane::Error& error) = 0;
    // Error code and text of a plug-in Exception that escapes the body.
    virtual const char* kordoErrorCode() const = 0;
    virtual const char* kordoErrorText() const = 0;
    // Runs after the body on every way out, before the final response (the write removes
    // its temporary files here). Must not throw.
    virtual void cleanUp() {}

    // Guard, clean-up, then exactly one final response.
    void _run() override;
    // Marks the device ready, then posts the final response (never throws).
    void postFinalWhenReady(const Drovane::Error& error);
    // The stop of the operations that are never cut short: waits until the run has
    // posted its final response, then posts CancelOperation.
    void stopAfterTheRun();

    // Records the final error; the body returns right after.
    void fail(const std::string& code, const std::string& description);
    // Copies the operation id and event identifier, and keeps the listener (not owned).
    void takeRequest(const Drovane::KordoRequest& request,
                     Drovane::EventListeners::RequestListener* listener);
    // Hands the response to the listener's event manager, which owns it from then on.
    void post(Kavel::Event* response);
    // The stop rule: when a stop was asked, logs logText at level 5, posts CancelOperation,
    // records "aborted" with abortText as the final error, clears the stop flag and
    // answers true; the body then returns.
    bool abortWhenStopped(const char* logText, const char* abortText);

    // The source search of the write and the verify. sources holds each file's name
    // relative to a download or search folder and is rewritten in place to the host path
    // found: the cartridge-code folder, the cartridge-code-plus-version folder, the
    // dictionary folder (when the core library has one), then every fixed drive with
    // every search folder. False when the list is empty or a source is found nowhere.
    // A candidate that would leave its folder ("..", an absolute path) is never tried.
    bool findSources(std::vector<std::string>& sources, const std::string& cartridgeCode,
                     const std::string& version, const std::vector<std::string>& searchFolders);
    // The device's drive root less one trailing separator, as the eject wants it; false
    // when the eject fails (logged).
    bool ejectCard();

    // The tag "KordoPlugin::<class>::<function>".
    std::string tag(const char* function) const;
    void log(int level, const char* function, const std::string& text) const;

    // A zero-filled 16 MiB block.
    static std::unique_ptr<char[]> newBlock();

    const std::string& cardRoot() const;
    const std::string& operationId() const { return operationId_; }
    const Kavel::EventIdentifier& eventId() const { return eventId_; }

private:
    const char* className_;
    std::string operationId_;
    Kavel::EventIdentifier eventId_{0};
    Drovane::EventListeners::RequestListener* listener_ = nullptr;
    Drovane::Error result_;  // the final error of the running operation
};

}  // namespace KordoPlugin
