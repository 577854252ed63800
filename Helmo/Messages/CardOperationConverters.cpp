// The converters of card-operation answers. Each fills its members in a guarded block: an
// answer that cannot be read still gives a document, with "internal_error" as its result.
#include <string>
#include <utility>
#include <vector>

#include "Messages/JSONBusyResponse.h"
#include "Messages/JSONCancelOperation.h"
#include "Messages/JSONCardInfo.h"
#include "Messages/JSONCheckAvailableMaps.h"
#include "Messages/JSONEnumerateDevices.h"
#include "Messages/JSONErrorWriters.h"
#include "Messages/JSONReadFilesFromCard.h"
#include "Messages/JSONStrings.h"

using namespace Messages;

JSONBusyResponse::JSONBusyResponse(const std::string& operationCode, const std::string& errorCode,
                                   const std::string& operationName,
                                   const std::string& runningOperationCode) {
    convert(operationCode, errorCode, operationName, runningOperationCode);
}

void JSONBusyResponse::convert(const std::string& operationCode, const std::string& errorCode,
                               const std::string& operationName,
                               const std::string& runningOperationCode) {
    try {
        Ruvel::TaggedValue root = getDocument();
        root["operationCode"] = operationCode;
        Ruvel::TaggedValue result = root["result"];
        result["errorCode"] = errorCode;
        result["operationName"] = operationName;
        // "operationCode" occurs twice with different meanings: at the top it is the code of the
        // command being answered, inside "result" the code of the operation already running.
        result["operationCode"] = runningOperationCode;
    } catch (const Ruvel::Exceptions::RuvelException&) {
        // The failure is only logged. No parseFailure result follows as in the other converters
        // here, so the document keeps the members set before the exception.
        logConvertFailure("JSONBusyResponse", "JSONBusyResponse structure corrupted: ");
    }
}

JSONCancelOperation::JSONCancelOperation(const Drovane::Responses::CancelOperation& response) {
    convert(response);
}

void JSONCancelOperation::convert(const Drovane::Responses::CancelOperation& response) {
    // Declared outside the guarded block so that both ways out of it, with the response's own
    // error or with the parseFailure fallback, reach the one writeResultStatus call at the end.
    Drovane::Error error;
    try {
        getDocument()["operationCode"] = response.getOperationCode();
        error = response.getResult().getError();
    } catch (const Ruvel::Exceptions::RuvelException&) {
        logConvertFailure("JSONCancelOperation", "");
        error = parseFailure();
    }
    writeResultStatus(getDocument(), error);
}

JSONCardInfo::JSONCardInfo(const Drovane::Responses::CardInfo& response) { convert(response); }

void JSONCardInfo::convert(const Drovane::Responses::CardInfo& response) {
    Drovane::Error error;
    try {
        Ruvel::TaggedValue root = getDocument();
        root["operationCode"] = response.getOperationCode();
        root["physicalSize"] = response.getTotalSize();
        root["freeSpace"] = response.getFreeSpace();
        root["cardType"] = response.getCardType();
        root["firstBlock"] = response.getFirstBlock();
        // A card without files gets no "files" member at all; files_ then stays null and
        // serialize() leaves the work to the base class.
        if (!response.getFiles().empty()) {
            // Holds the member's place; serialize() writes the files themselves.
            json()["files"] = Ruvel::Json::array();
            files_ = &response.getFiles();
        }
        error = response.getResult().getError();
    } catch (const Ruvel::Exceptions::RuvelException&) {
        logConvertFailure("JSONCardInfo", "JSONCardInfo structure corrupted: ");
        // Cleared because the exception may come after the pointer was set; serialize() would
        // otherwise list files in an answer whose result is "internal_error".
        files_ = nullptr;
        error = parseFailure();
    }
    writeOperationResult(getDocument(), error, response.getOperationName(),
                         response.getOperationCode());
}

std::string JSONCardInfo::serialize() const {
    if (!files_) return Ruvel::JSONDocument::serialize();
    // Each member but the files as the serializer writes it, to size the text exactly.
    std::vector<std::pair<const std::string*, std::string>> members;
    // The 4 covers the braces, the newline and the brackets of "files", less the comma that the
    // first member lacks (3 + 2 - 1). The 4 added per member below covers its key's two quotes,
    // the colon and a comma.
    size_t size = 4;
    for (auto it = json().begin(); it != json().end(); ++it) {
        std::string value;
        // The arguments ask for one line without indentation, keep non-ASCII text as UTF-8 and
        // replace invalid UTF-8 instead of throwing. "files" keeps an empty value, since its text
        // is written from files_ further down.
        if (it.key() != "files")
            value = it.value().dump(-1, ' ', false, Ruvel::Json::error_handler_t::replace);
        size += it.key().size() + value.size() + 4;
        // Only the key's address is kept; it stays valid because nothing changes the document
        // before the text is built.
        members.emplace_back(&it.key(), std::move(value));
    }
    for (const Drovane::FileInformation& file : *files_)
        size += file.getPath().size() + file.getSize().size() + 26;  // {"filePath":"","size":""},

    std::string text;
    text.reserve(size);
    text += '{';
    for (const auto& [key, value] : members) {
        // Anything beyond the opening brace means that a member is already written, so a comma is
        // due.
        if (text.size() > 1) text += ',';
        appendJsonString(text, *key);
        text += ':';
        if (*key != "files") {
            text += value;
            continue;
        }
        text += '[';
        for (const Drovane::FileInformation& file : *files_) {
            // The last character tells the first file from the rest: it is '[' only right after
            // the array opens, and '}' after a record.
            text += text.back() == '[' ? "{\"filePath\":" : ",{\"filePath\":";
            appendJsonString(text, file.getPath());
            text += ",\"size\":";
            appendJsonString(text, file.getSize());
            text += '}';
        }
        text += ']';
    }
    text += "}\n";
    return text;
}

JSONCheckAvailableMaps::JSONCheckAvailableMaps(
    const Drovane::Responses::CheckAvailableMaps& response) {
    convert(response);
}

void JSONCheckAvailableMaps::convert(const Drovane::Responses::CheckAvailableMaps& response) {
    Drovane::Error error;
    try {
        Ruvel::TaggedValue root = getDocument();
        root["operationCode"] = response.getOperationCode();
        for (const Drovane::MapsChecked::Map& map : response.getMapsChecked().getMaps()) {
            // The handles are taken anew for each map and file, because a later append may move
            // the elements that an older handle refers to. A map without files gets no "files"
            // member, and an answer without maps no "maps".
            Ruvel::TaggedValue mapElement = root["maps"].append();
            mapElement["cartridgeCode"] = map.getCartridgeCode();
            for (const Drovane::MapsChecked::FileChecked& file : map.getFiles()) {
                Ruvel::TaggedValue fileElement = mapElement["files"].append();
                fileElement["path"] = file.getPath();
                fileElement["file_name"] = file.getFileName();
                fileElement["exists"] = file.isExists() ? "true" : "false";
                fileElement["location"] = file.getLocation();
            }
        }
        error = response.getResult().getError();
    } catch (const Ruvel::Exceptions::RuvelException&) {
        logConvertFailure("JSONCheckAvailableMaps", "");
        // Maps written before the exception stay in the document, beside the "internal_error"
        // result.
        error = parseFailure();
    }
    writeOperationResult(getDocument(), error, response.getOperationName(),
                         response.getOperationCode());
}

JSONEnumerateDevices::JSONEnumerateDevices(const Drovane::Responses::EnumerateDevices& response) {
    convert(response);
}

void JSONEnumerateDevices::convert(const Drovane::Responses::EnumerateDevices& response) {
    Drovane::Error error;
    try {
        Ruvel::TaggedValue root = getDocument();
        root["operationCode"] = response.getOperationCode();
        for (const Drovane::DeviceInfo& device : response.getDevices()) {
            Ruvel::TaggedValue element = root["deviceList"].append();
            element["deviceName"] = device.getName();
            element["deviceType"] = device.getType();
            element["status"] = device.getStatus();
            element["description"] = device.getDescription();
            // A device without slots gets no "slotList" member, since only the append creates it.
            for (const Drovane::SlotInfo& slot : device.getSlots()) {
                Ruvel::TaggedValue slotElement = element["slotList"].append();
                slotElement["slotName"] = slot.getName();
                slotElement["slotType"] = slot.getType();
            }
        }
        error = response.getResult().getError();
    } catch (const Ruvel::Exceptions::RuvelException&) {
        logConvertFailure("JSONEnumerateDevices", "JSONEnumerateDevices structure corrupted: ");
        error = parseFailure();
    }
    writeOperationResult(getDocument(), error, response.getOperationName(),
                         response.getOperationCode());
}

JSONReadFilesFromCard::JSONReadFilesFromCard(
    const Drovane::Responses::ReadFilesFromCard& response) {
    convert(response);
}

void JSONReadFilesFromCard::convert(const Drovane::Responses::ReadFilesFromCard& response) {
    try {
        Ruvel::TaggedValue root = getDocument();
        root["operationCode"] = response.getOperationCode();
        // The result is written inside the guarded block here, so after a later exception the
        // handler writes it again. It sets the same three members, which replaces the first result
        // and does not add a second.
        writeOperationResult(root, response.getResult().getError(), response.getOperationName(),
                             response.getOperationCode());
        if (!response.getFilesRead().getFiles().empty()) files_ = &response.getFilesRead();
    } catch (const Ruvel::Exceptions::RuvelException&) {
        logConvertFailure("JSONReadFilesFromCard", "JSONReadFilesFromCard structure corrupted: ");
        files_ = nullptr;
        writeOperationResult(getDocument(), parseFailure(), response.getOperationName(),
                             response.getOperationCode());
    }
}

std::string JSONReadFilesFromCard::serialize() const {
    std::string head = Ruvel::JSONDocument::serialize();  // "{...}\n"
    // The base text goes out unchanged when there are no files or when it is too short to be an
    // object: "{}" with its newline already has three characters.
    if (!files_ || head.size() < 3) return head;
    head.resize(head.size() - 2);  // reopen the object: "}\n" goes

    // The 16 covers the 13 characters that open and close the "files" array and the document. The
    // 40 per file covers 29 characters of names, quotes and punctuation, which leaves 11 for
    // escapes before the string has to grow.
    size_t size = head.size() + 16;
    for (const Drovane::FilesRead::File& file : files_->getFiles())
        size += file.getPath().size() + file.getContent().size() + 40;
    std::string text;
    text.reserve(size);
    text += head;
    // After the cut, a size of 1 means a bare "{", where a comma would break the JSON; a longer
    // head already has members and needs one.
    text += head.size() > 1 ? ",\"files\":[" : "\"files\":[";
    bool first = true;
    for (const Drovane::FilesRead::File& file : files_->getFiles()) {
        text += first ? "{\"filePath\":" : ",{\"filePath\":";
        first = false;
        appendJsonString(text, file.getPath());
        text += ",\"content\":";
        appendJsonString(text, file.getContent());
        text += '}';
    }
    text += "]}\n";
    return text;
}
