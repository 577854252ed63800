// The client message "register": a client application (chart viewer or the programmer
// software) registers with the store. Installs the platform defaults of its kind, gives
// the core library settings for it (ApplySettings, unrouted) and then submits
// RegisterApplication, whose answer goes back to the registering connection.
// Created and bound by Root; execute runs on the thread that delivers client messages.
#pragma once
#include <string>

#include "Drovane/AppInformation.h"
#include "core/BaseEventListener.h"

namespace RequestListeners {

class RegisterApplication : public BaseEventListener {
public:
    // The client id that marks the programmer software inside "oemaid".
    static const char PROGRAMMER_CLIENT_ID[];

    RegisterApplication();
    void execute(Kavel::Event& event) override;

    // Name and variant lower-cased byte by byte; version "%d.%d.%d.%d", missing numbers 0.
    static Drovane::AppInformation makeAppInformation(const std::string& name,
                                                      const std::string& version,
                                                      const std::string& variant);
    static bool isProgrammerClient(const std::string& oemAid);

private:
    static void useProgrammerSystemInfo();
    static void useDefaultSystemInfo();
    void applyProgrammerSettings(const std::string& deviceId, const std::string& name,
                                 const std::string& version, const std::string& variant);
    void applyDefaultSettings();
};

}  // namespace RequestListeners
