// The card commands that carry their inputs in a JSON body: checkavailablemaps,
// checksumcard, erasecard, program, readfilesfromcard, verifycard and the dealer
// clean-up. Every body is read whole before anything is opened or submitted, so a bad
// body leaves no trace but its error answer.
#include "Drovane/Requests.h"
#include "RequestListeners/CheckAvailableMaps.h"
#include "RequestListeners/ChecksumCard.h"
#include "RequestListeners/DealerAccountCleanup.h"
#include "RequestListeners/EraseCard.h"
#include "RequestListeners/Program.h"
#include "RequestListeners/ReadFilesFromCard.h"
#include "RequestListeners/RequestRouting.h"
#include "RequestListeners/VerifyCard.h"
#include "core/ApplicationContext.h"
#include "servers/WebServerEvent.h"

namespace RequestListeners {

namespace {
std::string text(const Ruvel::TaggedValue& parent, const char* key) {
    return parent.get(key).asString();
}
}  // namespace

CheckAvailableMaps::CheckAvailableMaps()
    : CardCommandListener("CheckAvailableMaps", "CheckAvailableMaps") {}

void CheckAvailableMaps::handle(const WebServerEvent& event) {
    const Ruvel::JSONDocument body = parseBody(event);
    const Ruvel::TaggedValue root = body.getDocument();
    const std::string code = bodyOperationCode(body);
    Drovane::Maps2Check maps;
    const Ruvel::TaggedValue list = arrayMember(root, "maps", code);
    for (size_t i = 0; i < list.size(); ++i) {
        const Ruvel::TaggedValue map = list.element(i);
        const Ruvel::TaggedValue version = map.get("version");
        maps.addMapInfo(Drovane::Maps2Check::MapInfo(
            text(map, "cartridgeCode"), version.isNull() ? std::string() : version.asString(),
            textList(map, "paths", code), textList(map, "files", code)));
    }
    Drovane::Requests::CheckAvailableMaps request(event.getID());
    ApplicationContext::getInstance().createOperationProgress(code, "checkavailablemaps");
    request.setOperationCode(code);
    request.setMaps2Check(maps);
    logType(" GOT TYPE", event);
    submit(request);
}

ChecksumCard::ChecksumCard() : CardCommandListener("ChecksumCard", "ChecksumCard") {}

void ChecksumCard::handle(const WebServerEvent& event) {
    const Ruvel::JSONDocument body = parseBody(event);
    const Ruvel::TaggedValue root = body.getDocument();
    const std::string code = bodyOperationCode(body);
    const std::string device = text(root, "device");
    Drovane::Files2Checksum files;
    files.setDevice(device);
    files.setSlot(text(root, "slot"));
    const Ruvel::TaggedValue list = arrayMember(root, "files", code);
    for (size_t i = 0; i < list.size(); ++i) {
        const Ruvel::TaggedValue file = list.element(i);
        files.addFile(stripDevice(text(file, "filePath"), device), low32(file.get("headerSize")));
    }
    Drovane::Requests::ChecksumCard request(event.getID());
    request.setOperationCode(code);
    request.setFiles2Checksum(files);
    logType(" GOT TYPE", event);
    submit(request);
}

EraseCard::EraseCard() : CardCommandListener("EraseCard", "EraseCard") {}

void EraseCard::handle(const WebServerEvent& event) {
    const Ruvel::JSONDocument body = parseBody(event);
    const Ruvel::TaggedValue root = body.getDocument();
    const std::string code = bodyOperationCode(body);
    const std::string device = text(root, "device");
    Drovane::Requests::EraseCard request(event.getID());
    Drovane::Files2Erase& files = request.getFiles2Erase();
    files.setDevice(device);
    files.setSlot(text(root, "slot"));
    for (const std::string& path : textList(root, "files", code))
        files.addFile(stripDevice(path, device));
    request.setOperationCode(code);
    logType("GOT TYPE ", event);
    submit(request);
}

Program::Program() : CardCommandListener("Program", "Program") {}

void Program::handle(const WebServerEvent& event) {
    const Ruvel::JSONDocument body = parseBody(event);
    const Ruvel::TaggedValue root = body.getDocument();
    const std::string code = bodyOperationCode(body);
    Drovane::Requests::WriteCard request(event.getID());
    Drovane::Files2Write& files = request.getFiles2Write();
    files.setCartridgeCode(text(root, "cartridgeCode"));
    files.setDevice(text(root, "device"));
    files.setSlot(text(root, "slot"));
    files.setVersion(text(root, "version"));
    files.setPaths(textList(root, "paths", code));
    files.setNeedsEject(root.get("needsEject").asBool());
    const Ruvel::TaggedValue list = arrayMember(root, "files", code);
    for (size_t i = 0; i < list.size(); ++i) {
        const Ruvel::TaggedValue file = list.element(i);
        files.addFile(text(file, "sourceFile"), text(file, "destinationPath"));
    }
    ApplicationContext::getInstance().createOperationProgress(code, "program");
    request.setOperationCode(code);
    logType(" GOT TYPE", event);
    submit(request);
}

ReadFilesFromCard::ReadFilesFromCard()
    : CardCommandListener("ReadFilesFromCard", "ReadFilesFromCard") {}

void ReadFilesFromCard::handle(const WebServerEvent& event) {
    const Ruvel::JSONDocument body = parseBody(event);
    const Ruvel::TaggedValue root = body.getDocument();
    const std::string code = bodyOperationCode(body);
    const std::string device = text(root, "device");
    Drovane::Files2Read files;
    files.setDevice(device);
    files.setSlot(text(root, "slot"));
    const Ruvel::TaggedValue list = arrayMember(root, "files", code);
    for (size_t i = 0; i < list.size(); ++i) {
        const Ruvel::TaggedValue file = list.element(i);
        files.addFile(stripDevice(text(file, "filePath"), device), low32(file.get("offset")),
                      low32(file.get("length")));
    }
    Drovane::Requests::ReadFilesFromCard request(event.getID());
    ApplicationContext::getInstance().createOperationProgress(code, "readfilesfromcard");
    request.setOperationCode(code);
    request.setFiles2Read(files);
    logType(" GOT TYPE", event);
    submit(request);
}

VerifyCard::VerifyCard() : CardCommandListener("VerifyCard", "VerifyCard") {}

void VerifyCard::handle(const WebServerEvent& event) {
    const Ruvel::JSONDocument body = parseBody(event);
    const Ruvel::TaggedValue root = body.getDocument();
    const std::string code = bodyOperationCode(body);
    const std::string cartridge = text(root, "cartridgeCode");
    const std::string device = text(root, "device");
    const std::string slot = text(root, "slot");
    const Drovane::StringList paths = textList(root, "paths", code);
    Drovane::Files2Verify files;
    files.setCartridgeCode(cartridge);
    files.setVersion(text(root, "version"));
    files.setDevice(device);
    files.setSlot(slot);
    files.setPaths(paths);
    const Ruvel::TaggedValue list = arrayMember(root, "files", code);
    for (size_t i = 0; i < list.size(); ++i) {
        const Ruvel::TaggedValue file = list.element(i);
        files.addFile(low32(file.get("headerSize")), text(file, "sourceFile"),
                      text(file, "destinationPath"));
    }
    Drovane::Requests::VerifyCard request(event.getID());
    request.setOperationCode(code);
    request.setCartridgeCode(cartridge);
    request.setDevice(device);
    request.setSlot(slot);
    request.setPaths(paths);
    request.setNeedsEject(root.get("needsEject").asBool());
    request.setFiles2Verify(files);
    logType(" GOT TYPE", event);
    submit(request);
}

DealerAccountCleanup::DealerAccountCleanup()
    : CardCommandListener("DealerAccountCleanup", "DealerAccountCleanup") {}

void DealerAccountCleanup::handle(const WebServerEvent& event) {
    const Ruvel::JSONDocument body = parseBody(event);
    Drovane::Requests::DealerAccountCleanup request;
    for (const std::string& path : textList(body.getDocument(), "files", std::string()))
        request.getFiles2Erase().addFile(path);
    submit(request);
    // The core library answers no clean-up: the browser learns here that it was handed on.
    Ruvel::JSONDocument answer;
    Ruvel::TaggedValue result = answer.getDocument()["result"];
    result["status"] = "success";
    result["description"] = "";
    answerAtOnce(*this, event.getID(), answer);
}

}  // namespace RequestListeners
