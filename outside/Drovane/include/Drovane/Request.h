// Bases of the core-library requests. A request is a Kavel::Event whose type is its
// class's tag; the caller builds it on its stack and submit copies it (clone). Card
// requests derive KordoRequest, which carries the operation code the browser chose.
#pragma once
#include "Drovane/Api.h"
#include <chrono>
#include <string>

#include "Drovane/Property.h"
#include "Kavel/Event.h"

namespace Drovane {

class JournalWriter;  // the library's journal line builder (internal)

class DROVANE_API Request : public Kavel::Event {
public:
    Request(const std::string& tag, const Kavel::EventIdentifier& id) : Kavel::Event(tag, id) {}
    ~Request() override;
    Request* clone() const override = 0;
    // Adds the request's fields to a journal line (secrets masked).
    virtual void writeFields(JournalWriter& out) const = 0;

    // When the caller built the request (a copy keeps it): an answer read from the state of
    // any later moment is as fresh as one read when it is served.
    std::chrono::steady_clock::time_point createdAt() const { return createdAt_; }

protected:
    Request(const Request&) = default;

private:
    std::chrono::steady_clock::time_point createdAt_ = std::chrono::steady_clock::now();
};

class DROVANE_API KordoRequest : public Request {
public:
    KordoRequest(const std::string& tag, const Kavel::EventIdentifier& id) : Request(tag, id) {}
    KordoRequest* clone() const override = 0;

    // The operation id that every response of the operation carries.
    const std::string& getOperationId() const { return operationCode_; }
    // The device the operation runs on ("" for cancel, list devices and map check).
    virtual std::string getDeviceName() const { return std::string(); }
    virtual std::string getSlotName() const { return std::string(); }

    DROVANE_VALUE(std::string, OperationCode, operationCode)

protected:
    KordoRequest(const KordoRequest&) = default;
};

}  // namespace Drovane
