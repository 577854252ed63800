// Base of the browser's card-command listeners. execute takes only browser commands,
// runs the command's own steps (handle) and makes sure the browser gets exactly one
// answer: a command the listener cannot act on (bad parameter, body that is not a JSON
// object) is answered at once with a small error document and nothing is submitted; no
// exception leaves execute. Runs on the web server's thread that delivers the command.
#pragma once
#include <stdexcept>
#include <string>

#include "Ruvel/JSONDocument.h"
#include "core/BaseEventListener.h"

class WebServerEvent;

namespace RequestListeners {

// Thrown by handle for input the command cannot use; execute answers it.
class BadCommand : public std::runtime_error {
public:
    BadCommand(const std::string& operationCode, const std::string& description)
        : std::runtime_error(description), operationCode_(operationCode) {}
    const std::string& getOperationCode() const { return operationCode_; }

private:
    std::string operationCode_;
};

class CardCommandListener : public BaseEventListener {
public:
    // Longest operation code the browser may choose.
    static const std::size_t MAX_OPERATION_CODE = 256;

    CardCommandListener(const std::string& name, const std::string& className);

    void execute(Kavel::Event& event) final;

    // The body as one JSON object; BadCommand otherwise.
    static Ruvel::JSONDocument parseBody(const WebServerEvent& event);
    // BadCommand for an empty or over-long operation code.
    static void checkOperationCode(const std::string& code);

protected:
    // The command's steps; throws BadCommand (or anything else) before it submits.
    virtual void handle(const WebServerEvent& event) = 0;

    // Logs text followed by the event type at level 3 under this class's tag.
    void logType(const std::string& text, const WebServerEvent& event) const;

    // The query parameter "operationCode", refused when empty or too long.
    static std::string readOperationCode(const WebServerEvent& event);
    // path without the leading device text, when it starts with it.
    static std::string stripDevice(const std::string& path, const std::string& device);

    const std::string& className() const { return className_; }

private:
    std::string className_;
};

}  // namespace RequestListeners
