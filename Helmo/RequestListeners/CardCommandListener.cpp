/*
 * Runs a card command inside a guard: events that are no browser commands are left alone, and what
 * handle throws becomes an error document for the browser. The static helpers serve handle by
 * reading its inputs and throwing BadCommand, which brings the operation code back to execute
 * where it is known. Since a throw leads to an answer, handle must not throw once it has
 * submitted, or the browser could be answered twice.
 */
#include "RequestListeners/CardCommandListener.h"

#include "Pexo/Logger.h"
#include "RequestListeners/RequestRouting.h"
#include "servers/WebServerEvent.h"
#include "Tessan/Exception.h"

namespace RequestListeners {

CardCommandListener::CardCommandListener(const std::string& name, const std::string& className)
    : BaseEventListener(name), className_(className) {}

void CardCommandListener::execute(Kavel::Event& event) {
    const WebServerEvent* command = asWebCommand(event);
    if (!command) return;
    std::string code;
    std::string problem;
    try {
        handle(*command);
        // A normal return means that handle has submitted its request, so no answer is added here.
        return;
    } catch (const BadCommand& bad) {
        // BadCommand derives from std::runtime_error, so its clause must stand before the one for
        // std::exception or the code would be lost.
        code = bad.getOperationCode();
        problem = bad.what();
    } catch (const Ruvel::Exceptions::RuvelException& e) {
        problem = std::string("The request body is not a JSON object: ") + e.what();
    } catch (const std::exception& e) {
        problem = e.what();
    } catch (...) {
        problem = "The command could not be read.";
    }
    Pexo::Logger::instance().log(5, logTag(className_),
                                 "Refused " + event.getType() + ": " + problem);
    // Sending the refusal can fail as well; this inner guard keeps that exception from leaving
    // execute.
    try {
        answerAtOnce(*this, event.getID(), makeBadRequestDocument(code, problem));
    } catch (...) {
        // Nothing more can be done; the web front answers a failed command itself.
    }
}

void CardCommandListener::logType(const std::string& text, const WebServerEvent& event) const {
    Pexo::Logger::instance().log(3, logTag(className_), text + event.getType());
}

void CardCommandListener::checkOperationCode(const std::string& code) {
    // Both refusals carry an empty code, because there is none fit to echo. A code of size 256
    // passes and one of 257 is refused.
    if (code.empty()) throw BadCommand(std::string(), "The operation code is missing.");
    if (code.size() > MAX_OPERATION_CODE)
        throw BadCommand(std::string(), "The operation code is longer than 256 characters.");
}

std::string CardCommandListener::readOperationCode(const WebServerEvent& event) {
    // One character over the limit shows an over-long code instead of cutting it.
    std::string code = event.getRequestInfo().getParam("operationCode", MAX_OPERATION_CODE + 1);
    checkOperationCode(code);
    return code;
}

Ruvel::JSONDocument CardCommandListener::parseBody(const WebServerEvent& event) {
    const std::string& body = event.getRequestInfo().getDecodedPayload();
    Ruvel::JSONDocument document;
    try {
        document.parse(body.size(), body.data());
    } catch (const Ruvel::Exceptions::RuvelException&) {
        throw BadCommand(std::string(), "The request body is not a JSON object.");
    }
    // Valid JSON can still be the wrong kind: a body of [1] parses and is refused here.
    if (!document.getDocument().isObject())
        throw BadCommand(std::string(), "The request body is not a JSON object.");
    return document;
}

std::string CardCommandListener::stripDevice(const std::string& path, const std::string& device) {
    // A plain text comparison: with device "E:" the path "E:/a" becomes "/a", while "F:/a" stays
    // whole. A path shorter than the device does not match, and compare from position 0 does not
    // throw for it.
    if (!device.empty() && path.compare(0, device.size(), device) == 0)
        return path.substr(device.size());
    return path;
}

}  // namespace RequestListeners
