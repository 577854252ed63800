/*
 * Builds the progress notice as a small JSON document and passes its text to the message base
 * class. Numbers are written as strings, so a percentage of 25 goes out as "25".
 */
#include "ResponseListeners/DownloadProgressNotify.h"

#include "Pexo/Logger.h"
#include "Ruvel/JSONDocument.h"
#include "Ruvel/TaggedValue.h"

namespace ResponseListeners {

namespace {
std::string makeText(const std::string& code, const std::string& status, int percent,
                     unsigned long transferRate, unsigned long estimatedTime) {
    Ruvel::JSONDocument document;
    // Writing through root fills document, which is serialized at the end.
    Ruvel::TaggedValue root = document.getDocument();
    root["mid"] = "progress";
    root["code"] = code;
    root["status"] = status;
    root["perc"] = std::to_string(percent);
    root["trate"] = std::to_string(transferRate);
    root["esttime"] = std::to_string(estimatedTime);
    return document.serialize();
}
}  // namespace

// makeText runs before the base class exists, so it can use only the arguments; getText is valid
// in the body, once the base is built.
DownloadProgressNotify::DownloadProgressNotify(const std::string& code, const std::string& status,
                                               int percent, unsigned long transferRate,
                                               unsigned long estimatedTime)
    : Tessan::Message(KIND_PROTOCOL, makeText(code, status, percent, transferRate, estimatedTime)) {
    Pexo::Logger::instance().log(
        1,
        "Orvik::DrovaneAppl::ResponseListeners::DownloadProgressNotify::DownloadProgressNotify",
        " created message:" + getText());
}

}  // namespace ResponseListeners
