/*
 * Builds each outgoing message in a single pass through the constructors. A builder gathers its
 * members as name and value pairs, makeDocument turns them into a JSON document, and BuiltMessage
 * serializes that into the message text and logs it. Settings are read while the builder is
 * constructed, so a finished message keeps the values of that moment and must be built anew to
 * show a change.
 */
#include "servers/MessageBuilders.h"

#include "Pexo/Logger.h"
#include "core/ApplicationContext.h"
#include "core/Configuration.h"
#include "platform/FileUtils.h"

namespace MessageBuilders {

namespace {

// Members given as (name, value) pairs, in order; every value is a string.
Ruvel::JSONDocument makeDocument(
    std::initializer_list<std::pair<const char*, std::string>> members) {
    // The loop writes through root into document, which is why document is what gets returned.
    // Since the pairs hold std::string, numbers and booleans must be turned into text by the
    // caller.
    Ruvel::JSONDocument document;
    Ruvel::TaggedValue root = document.getDocument();
    for (const auto& member : members) root[member.first] = member.second;
    return document;
}

// Looked up on each call rather than kept, so the ApplicationContext has to be usable whenever a
// builder that reads settings is constructed.
Configuration& configuration() { return ApplicationContext::getInstance().getConfiguration(); }

// With port 8080 and status "store" the result ends in ":8080/Index.html?status=store". The status
// goes in without URL escaping, so it must be a plain word, as the fixed ones passed below are.
std::string localPageUrl(const std::string& status) {
    int port = configuration().getPersistentConfiguration().getWebPort();
    return "http://127.0.0.1:" + std::to_string(port) + "/Index.html?status=" + status;
}

}  // namespace

// The base class is initialised first, so getText() already returns the serialized document in the
// body. The tag names class and constructor, which puts className in it twice: "DvSettings" ends
// the tag in "DvSettings::DvSettings".
BuiltMessage::BuiltMessage(const char* className, const Ruvel::JSONDocument& document)
    : Tessan::Message(Tessan::Message::KIND_PROTOCOL, document.serialize()) {
    std::string tag = std::string("Orvik::DrovaneAppl::MessageBuilders::") + className + "::" +
                      className;
    Pexo::Logger::instance().log(1, tag, " created message:" + getText());
}

// The parameters run notifyCode, message, code, while the document puts code before message. All
// three are strings, so swapped arguments would compile unnoticed.
InfoMessageNotify::InfoMessageNotify(const std::string& notifyCode, const std::string& message,
                                     const std::string& code)
    : BuiltMessage("InfoMessageNotify", makeDocument({{"mid", "infomessage"},
                                                      {"notifycode", notifyCode},
                                                      {"code", code},
                                                      {"message", message}})) {}

// The chart folder is derived, not stored: a base path "data" with "/" as separator gives
// "data/CHARTS". The url is the same page that ParameterNotifyUrl sends.
DvSettings::DvSettings()
    : BuiltMessage(
          "DvSettings",
          makeDocument(
              {{"mid", "settings"},
               {"url", localPageUrl("mapstatus")},
               {"backgroundPath", ApplicationContext::getInstance().getBackgroundProduct().getPath()},
               {"chartPath", configuration().getPersistentConfiguration().getBaseChartPath() +
                                 pathSeparator() + "CHARTS"}})) {}

// Shares the mid "param_rsp" with the two builders that follow; a receiver can tell the three
// apart by "name" alone.
ParameterNotifyStoreUrl::ParameterNotifyStoreUrl()
    : BuiltMessage("ParameterNotifyStoreUrl",
                   makeDocument({{"mid", "param_rsp"},
                                 {"name", "storeurl"},
                                 {"value", localPageUrl("store")}})) {}

// The value is the text "true" or "false", not a JSON boolean, because makeDocument takes string
// values only.
ParameterNotifyAccountConfigured::ParameterNotifyAccountConfigured()
    : BuiltMessage(
          "ParameterNotifyAccountConfigured",
          makeDocument({{"mid", "param_rsp"},
                        {"name", "accountconfigured"},
                        {"value", configuration().getPersistentConfiguration().isAccountConfigured()
                                      ? "true"
                                      : "false"}})) {}

ParameterNotifyUrl::ParameterNotifyUrl()
    : BuiltMessage("ParameterNotifyUrl", makeDocument({{"mid", "param_rsp"},
                                                       {"name", "url"},
                                                       {"value", localPageUrl("mapstatus")}})) {}

// The message is a configured label, a colon and the code: a label "Removed" and the code "AB1"
// would give "Removed: AB1".
ReleaseProductNotify::ReleaseProductNotify(const std::string& code, const std::string& path,
                                           const std::string& type)
    : BuiltMessage("ReleaseProductNotify",
                   makeDocument({{"mid", "release_prod"},
                                 {"code", code},
                                 {"path", path},
                                 {"type", type},
                                 {"message", configuration().getString("rmv_chart") + ": " + code}})) {}

// Here path comes last, after type, whereas ReleaseProductNotify takes path before type. The
// compiler cannot catch a mix-up, as all are strings.
AvailableProductNotify::AvailableProductNotify(const std::string& code, const std::string& version,
                                               const std::string& type, const std::string& path)
    : BuiltMessage("AvailableProductNotify",
                   makeDocument({{"mid", "add_prod"},
                                 {"code", code},
                                 {"version", version},
                                 {"type", type},
                                 {"path", path},
                                 {"message", configuration().getString("add_chart") + ": " + code}})) {}

// Uses only the caller's strings and reads no setting, so it does not need the ApplicationContext.
AppUpdaterMessageNotify::AppUpdaterMessageNotify(const std::string& path,
                                                 const std::string& description)
    : BuiltMessage("AppUpdaterMessageNotify", makeDocument({{"mid", "appupdateavailable"},
                                                            {"path", path},
                                                            {"description", description}})) {}

// Parameters and document members follow the same order here, unlike in InfoMessageNotify.
MoveMessageNotify::MoveMessageNotify(const std::string& notifyCode, const std::string& path,
                                     const std::string& message)
    : BuiltMessage("MoveMessageNotify", makeDocument({{"mid", "movemessage"},
                                                      {"notifycode", notifyCode},
                                                      {"path", path},
                                                      {"message", message}})) {}

}  // namespace MessageBuilders
