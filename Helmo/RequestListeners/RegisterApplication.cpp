/*
 * Registers a client application in two steps: settings that suit its kind go to the core library
 * first, then the registration itself. The "oemaid" text decides between the programmer software
 * and the default kind. That choice selects the system info object installed in the configuration
 * and the source of the device id: the message's id, stored as a digest, or the application key of
 * the system info. The system info has to be installed before the settings are built, since the
 * default path reads its key from there.
 */
#include "RequestListeners/RegisterApplication.h"

#include "Drovane/Requests.h"
#include "Gondal/Converter.h"
#include "Pexo/Logger.h"
#include "RequestListeners/CoreSettings.h"
#include "RequestListeners/ProductCommandSupport.h"
#include "RequestListeners/RequestRouting.h"
#include "Ruvel/TaggedValue.h"
#include "Ruvel/Utils/RuvelMD5.h"
#include "core/AppVersion.h"
#include "core/ApplicationContext.h"
#include "core/HelmoSystemInfoWin.h"
#include "core/HelmoSystemInfoWinKordo.h"
#include "servers/ProtocolMessage.h"

namespace RequestListeners {

namespace {

Configuration& configuration() { return ApplicationContext::getInstance().getConfiguration(); }

}  // namespace

const char RegisterApplication::PROGRAMMER_CLIENT_ID[] = "com.tolvane.kordoprogrammer";

RegisterApplication::RegisterApplication() : BaseEventListener("RegisterApplication") {}

// AppInformation takes the variant before the version, the reverse of this function's own
// parameters. All but the version are strings, so a swapped pair here would still compile.
Drovane::AppInformation RegisterApplication::makeAppInformation(const std::string& name,
                                                                const std::string& version,
                                                                const std::string& variant) {
    return Drovane::AppInformation(Gondal::Converter::lowerCase(name),
                                   Gondal::Converter::lowerCase(variant),
                                   AppVersion::parse(version));
}

// The programmer software wherever its id stands in "oemaid", at the start included.
bool RegisterApplication::isProgrammerClient(const std::string& oemAid) {
    // A plain, case-sensitive search: "x.com.tolvane.kordoprogrammer" matches,
    // "com.tolvane.KordoProgrammer" does not. An empty "oemaid" does not match either, so such a
    // client gets the default settings.
    return oemAid.find(PROGRAMMER_CLIENT_ID) != std::string::npos;
}

// The platform-defaults objects live as long as the process: readers that took the
// previous pointer keep a valid object.
void RegisterApplication::useProgrammerSystemInfo() {
    // Built at the first call and once only, even if two threads arrive together; later calls
    // install the same object again.
    static HelmoSystemInfoWinKordo programmer;
    configuration().setSystemInfo(&programmer);
}

void RegisterApplication::useDefaultSystemInfo() {
    configuration().setSystemInfo(&HelmoSystemInfoWin::processInstance());
}

// Sends the core library the stored user and password with the client's device id. The id is kept
// as its MD5 digest, so the raw text from the message is neither saved nor sent on in the
// settings.
void RegisterApplication::applyProgrammerSettings(const std::string& deviceId,
                                                  const std::string& name,
                                                  const std::string& version,
                                                  const std::string& variant) {
    Drovane::Requests::ApplySettings request;
    Configuration& config = configuration();
    PersistentConfiguration& persistent = config.getPersistentConfiguration();
    config.setPendingSetting("base_chart_path", persistent.getBaseChartPath());
    std::string storedId;
    {
        // Setting, saving and reading back happen under one lock, so another thread that takes the
        // same lock cannot change the id between the save and the read. The lock is released
        // before the request is filled and submitted.
        ScopedLock lock(&persistent.getMutex());
        // A message without a device id keeps the stored one instead of the digest of "".
        if (!deviceId.empty()) {
            persistent.setDeviceId(Ruvel::Utils::RuvelMD5::calculate(deviceId));
            persistent.saveFile();
        }
        storedId = persistent.getDeviceId();
    }
    fillCoreSettings(request.getSettings(), persistent.getUser(), persistent.getPassword(),
                     storedId, config.isKordoProgrammer(),
                     makeAppInformation(name, version, variant));
    submit(request);
}

// Unlike the programmer path, this one stores no device id: the application key of the current
// system info takes its place, or an empty string if there is none. The programmer flag is fixed
// to false, and the application information is parsed from an empty string because name, version
// and variant of the message are not used here.
void RegisterApplication::applyDefaultSettings() {
    Drovane::Requests::ApplySettings request;
    Configuration& config = configuration();
    PersistentConfiguration& persistent = config.getPersistentConfiguration();
    config.setPendingSetting("base_chart_path", persistent.getBaseChartPath());
    HelmoSystemInfo* info = config.getSystemInfo();
    fillCoreSettings(request.getSettings(), persistent.getUser(), persistent.getPassword(),
                     info ? info->getApplicationKey() : std::string(), false,
                     AppVersion::parseAppInformation(std::string()));
    submit(request);
}

void RegisterApplication::execute(Kavel::Event& event) {
    const std::string tag = logTag("RegisterApplication");
    Pexo::Logger::instance().logTagf(4, tag, "RegisterApplication request detected with type = %s",
                                     event.getType().c_str());
    const ProtocolMessages::ProtocolMessage* message = asClientMessage(event);
    // Events that are not client messages, or that this listener is not bound to, are left alone;
    // the log line above is written for them too.
    if (!message || !isBoundTo(event)) return;
    runGuarded(*this, "RegisterApplication", event, [&] {
        Ruvel::TaggedValue document = message->getDocument().getDocument();
        const std::string oemAid = document.get("oemaid").asString();
        if (isProgrammerClient(oemAid)) {
            useProgrammerSystemInfo();
            applyProgrammerSettings(document.get("kordoDeviceId").asString(),
                                    document.get("application_name").asString(),
                                    document.get("version").asString(),
                                    document.get("variant").asString());
        } else {
            // Must come before applyDefaultSettings, which reads the application key from the
            // installed object. After a programmer client the old object would otherwise still
            // supply it.
            useDefaultSystemInfo();
            applyDefaultSettings();
        }
        Drovane::Requests::RegisterApplication request;
        request.setOemAid(oemAid);
        // Recorded before the submit, so that an answer arriving at once already finds the
        // connection it belongs to.
        recordPendingClientRequest(request.getID().getValue(), message->getConnectionId());
        // The settings before it go to the same queue: done when it is.
        submit(request, *message);
    });
}

}  // namespace RequestListeners
