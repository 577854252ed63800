// The card commands that carry their inputs in a JSON body: checkavailablemaps,
// checksumcard, erasecard, program, readfilesfromcard, verifycard and the dealer
// clean-up. Every body is read whole, through its command's field table, before anything
// is opened or submitted, so a bad body leaves no trace but its error answer.
#include "Drovane/Requests.h"
#include "RequestListeners/CardBody.h"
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

// The members each command reads from its body, in the order it reads them.
const CardBodyFields CHECK_AVAILABLE_MAPS_FIELDS = {true, {{"maps", &CardBody::maps}}, {}};
// The pointer to files, not fileNames, makes readMembers expect objects in the list; from each one
// it takes the two members named last.
const CardBodyFields CHECKSUM_FIELDS = {
    true,
    {{"device", &CardBody::device}, {"slot", &CardBody::slot}, {"files", &CardBody::files}},
    {{"filePath", &CardFile::filePath}, {"headerSize", &CardFile::headerSize}}};
// Here the same key "files" goes to fileNames, so the elements are read as plain texts and the
// table for file objects stays empty.
const CardBodyFields ERASE_FIELDS = {
    true,
    {{"device", &CardBody::device}, {"slot", &CardBody::slot}, {"files", &CardBody::fileNames}},
    {}};
// The order decides which error the browser sees: if both "paths" and "files" are no lists, the
// answer names "paths".
const CardBodyFields PROGRAM_FIELDS = {
    true,
    {{"cartridgeCode", &CardBody::cartridgeCode},
     {"device", &CardBody::device},
     {"slot", &CardBody::slot},
     {"version", &CardBody::version},
     {"paths", &CardBody::paths},
     {"needsEject", &CardBody::needsEject},
     {"files", &CardBody::files}},
    {{"sourceFile", &CardFile::sourceFile}, {"destinationPath", &CardFile::destinationPath}}};
const CardBodyFields READ_FILES_FIELDS = {
    true,
    {{"device", &CardBody::device}, {"slot", &CardBody::slot}, {"files", &CardBody::files}},
    {{"filePath", &CardFile::filePath},
     {"offset", &CardFile::offset},
     {"length", &CardFile::length}}};
// Unlike in PROGRAM_FIELDS, each file also brings a headerSize, which the verification takes along
// with the two paths.
const CardBodyFields VERIFY_FIELDS = {
    true,
    {{"cartridgeCode", &CardBody::cartridgeCode},
     {"device", &CardBody::device},
     {"slot", &CardBody::slot},
     {"paths", &CardBody::paths},
     {"version", &CardBody::version},
     {"files", &CardBody::files},
     {"needsEject", &CardBody::needsEject}},
    {{"headerSize", &CardFile::headerSize},
     {"sourceFile", &CardFile::sourceFile},
     {"destinationPath", &CardFile::destinationPath}}};
// The false means that no operation code is looked for, so a refusal of this body carries an empty
// code.
const CardBodyFields DEALER_CLEANUP_FIELDS = {false, {{"files", &CardBody::fileNames}}, {}};

// parseBody has already refused anything but an object, which is what readCardBody expects. The
// record holds its own strings, so it may outlive the JSON document that ends with this function.
CardBody readBody(const WebServerEvent& event, const CardBodyFields& fields) {
    const Ruvel::JSONDocument body = CardCommandListener::parseBody(event);
    return readCardBody(body.getDocument(), fields);
}

}  // namespace

CheckAvailableMaps::CheckAvailableMaps()
    : CardCommandListener("CheckAvailableMaps", "CheckAvailableMaps") {}

void CheckAvailableMaps::handle(const WebServerEvent& event) {
    // The body is read before the progress record is opened, so a refused body leaves no record
    // behind.
    const CardBody body = readBody(event, CHECK_AVAILABLE_MAPS_FIELDS);
    Drovane::Maps2Check maps;
    for (const CardMap& map : body.maps)
        maps.addMapInfo(
            Drovane::Maps2Check::MapInfo(map.cartridgeCode, map.version, map.paths, map.files));
    // Built with the event's identifier, under which the browser's answer is given.
    Drovane::Requests::CheckAvailableMaps request(event.getID());
    // Opened under the browser's operation code before submit, so the record exists by the time
    // the core library can report on the operation.
    ApplicationContext::getInstance().createOperationProgress(body.operationCode,
                                                              "checkavailablemaps");
    request.setOperationCode(body.operationCode);
    request.setMaps2Check(maps);
    logType(" GOT TYPE", event);
    submit(request);
}

ChecksumCard::ChecksumCard() : CardCommandListener("ChecksumCard", "ChecksumCard") {}

// Opens no progress record, unlike the map check or the programming, because the Init answer does
// that for this command.
void ChecksumCard::handle(const WebServerEvent& event) {
    const CardBody body = readBody(event, CHECKSUM_FIELDS);
    Drovane::Files2Checksum files;
    files.setDevice(body.device);
    files.setSlot(body.slot);
    // The device is set once for the whole list, so each path is added without it. The header size
    // stays with its own file.
    for (const CardFile& file : body.files)
        files.addFile(stripDevice(file.filePath, body.device), file.headerSize);
    Drovane::Requests::ChecksumCard request(event.getID());
    request.setOperationCode(body.operationCode);
    request.setFiles2Checksum(files);
    logType(" GOT TYPE", event);
    submit(request);
}

EraseCard::EraseCard() : CardCommandListener("EraseCard", "EraseCard") {}

void EraseCard::handle(const WebServerEvent& event) {
    const CardBody body = readBody(event, ERASE_FIELDS);
    Drovane::Requests::EraseCard request(event.getID());
    // A reference to the list inside the request: filling it changes the request directly, and no
    // setter call is needed before submit, unlike for the checksum.
    Drovane::Files2Erase& files = request.getFiles2Erase();
    files.setDevice(body.device);
    files.setSlot(body.slot);
    // An empty list is not refused here; the request then goes out with a device and a slot but no
    // files.
    for (const std::string& path : body.fileNames) files.addFile(stripDevice(path, body.device));
    request.setOperationCode(body.operationCode);
    logType("GOT TYPE ", event);
    submit(request);
}

Program::Program() : CardCommandListener("Program", "Program") {}

// Reads the whole body, fills the file list inside the request, opens the progress record and
// submits last. A throw before submit therefore reaches the browser as an error answer with no
// request handed over.
void Program::handle(const WebServerEvent& event) {
    const CardBody body = readBody(event, PROGRAM_FIELDS);
    Drovane::Requests::WriteCard request(event.getID());
    Drovane::Files2Write& files = request.getFiles2Write();
    files.setCartridgeCode(body.cartridgeCode);
    files.setDevice(body.device);
    files.setSlot(body.slot);
    files.setVersion(body.version);
    files.setPaths(body.paths);
    files.setNeedsEject(body.needsEject);
    // Both paths go on as the browser sent them; the destination is not passed through stripDevice
    // as the paths for reading and erasing are.
    for (const CardFile& file : body.files) files.addFile(file.sourceFile, file.destinationPath);
    ApplicationContext::getInstance().createOperationProgress(body.operationCode, "program");
    request.setOperationCode(body.operationCode);
    logType(" GOT TYPE", event);
    submit(request);
}

ReadFilesFromCard::ReadFilesFromCard()
    : CardCommandListener("ReadFilesFromCard", "ReadFilesFromCard") {}

void ReadFilesFromCard::handle(const WebServerEvent& event) {
    const CardBody body = readBody(event, READ_FILES_FIELDS);
    // Summed in 64 bits because each length can reach 4294967295: in 32 bits, lengths of
    // 4294967295 and 1 would add up to 0 and pass the limit.
    std::uint64_t asked = 0;
    for (const CardFile& file : body.files) asked += file.length;
    // A total of exactly MAX_READ_BYTES is still accepted. The test stands before the progress
    // record and the request, so a refusal leaves neither, and it carries the operation code that
    // the body gave.
    if (asked > MAX_READ_BYTES)
        throw BadCommand(body.operationCode, "The files asked for are larger than " +
                                                 std::to_string(MAX_READ_BYTES) +
                                                 " bytes together.");
    Drovane::Files2Read files;
    files.setDevice(body.device);
    files.setSlot(body.slot);
    // The lengths added here are the same 32-bit values that were summed above, so the checked
    // total is the total asked for.
    for (const CardFile& file : body.files)
        files.addFile(stripDevice(file.filePath, body.device), file.offset, file.length);
    Drovane::Requests::ReadFilesFromCard request(event.getID());
    ApplicationContext::getInstance().createOperationProgress(body.operationCode,
                                                              "readfilesfromcard");
    request.setOperationCode(body.operationCode);
    request.setFiles2Read(files);
    logType(" GOT TYPE", event);
    submit(request);
}

VerifyCard::VerifyCard() : CardCommandListener("VerifyCard", "VerifyCard") {}

// Fills two objects from one body: the list of files to verify and the request that carries it. No
// progress record is opened here.
void VerifyCard::handle(const WebServerEvent& event) {
    const CardBody body = readBody(event, VERIFY_FIELDS);
    Drovane::Files2Verify files;
    // Cartridge code, device, slot and paths are set here and again on the request below, so a
    // change to one of them must be made in both places. The version goes to this list alone, and
    // needsEject to the request alone.
    files.setCartridgeCode(body.cartridgeCode);
    files.setVersion(body.version);
    files.setDevice(body.device);
    files.setSlot(body.slot);
    files.setPaths(body.paths);
    for (const CardFile& file : body.files)
        files.addFile(file.headerSize, file.sourceFile, file.destinationPath);
    Drovane::Requests::VerifyCard request(event.getID());
    request.setOperationCode(body.operationCode);
    request.setCartridgeCode(body.cartridgeCode);
    request.setDevice(body.device);
    request.setSlot(body.slot);
    request.setPaths(body.paths);
    request.setNeedsEject(body.needsEject);
    // Set after the list has been filled, so that the request receives the complete list.
    request.setFiles2Verify(files);
    logType(" GOT TYPE", event);
    submit(request);
}

DealerAccountCleanup::DealerAccountCleanup()
    : CardCommandListener("DealerAccountCleanup", "DealerAccountCleanup") {}

// Submits the paths without an identifier or operation code, then writes the browser's answer
// itself.
void DealerAccountCleanup::handle(const WebServerEvent& event) {
    const CardBody body = readBody(event, DEALER_CLEANUP_FIELDS);
    Drovane::Requests::DealerAccountCleanup request;
    // The body names no device, so the paths are added unchanged.
    for (const std::string& path : body.fileNames) request.getFiles2Erase().addFile(path);
    // Stands before the answer is built: if submit throws, execute sends its error document and no
    // success is reported.
    submit(request);
    // The core library answers no clean-up: the browser learns here that it was handed on.
    Ruvel::JSONDocument answer;
    // The status tells that the request was submitted, not that files have been erased.
    Ruvel::TaggedValue result = answer.getDocument()["result"];
    result["status"] = "success";
    result["description"] = "";
    answerAtOnce(*this, event.getID(), answer);
}

}  // namespace RequestListeners
