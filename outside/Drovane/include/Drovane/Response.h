// Bases of the core-library responses. A response is a Kavel::Event whose type is its
// class's tag and whose identifier is that of the request it answers; getResult().getError()
// gives its Drovane::Error. Card-operation responses derive KordoResponse. A response the
// library delivers is shared: a listener may keep it (weak_from_this) past its call.
#pragma once
#include "Drovane/Api.h"
#include <memory>
#include <string>

#include "Drovane/Error.h"
#include "Drovane/Property.h"
#include "Kavel/Event.h"

namespace Gondal {
class Win32Event;
}

namespace Drovane {

class JournalWriter;
class FieldSource;  // the library's reader of fields given as JSON (internal)

// An event of the core library that a listener signals (release of a chart before it is
// removed or installed over, end of a download). Owned by the core library.
using CoreEventPtr = Gondal::Win32Event*;

class DROVANE_API Response : public Kavel::Event, public std::enable_shared_from_this<Response> {
public:
    class Result {
    public:
        Result() = default;
        explicit Result(const Error& error) : error_(error) {}
        const Error& getError() const { return error_; }
        void setError(const Error& error) { error_ = error; }

    private:
        Error error_;
    };

    Response(const std::string& tag, const Kavel::EventIdentifier& id, const Error& error)
        : Kavel::Event(tag, id), result_(error) {}
    Response(Kavel::Event::LastingType tag, const Kavel::EventIdentifier& id, const Error& error)
        : Kavel::Event(tag, id), result_(error) {}
    ~Response() override;
    Response* clone() const override = 0;

    const Result& getResult() const { return result_; }
    Result& getResult() { return result_; }
    const Error& getError() const { return result_.getError(); }
    void setError(const Error& error) { result_.setError(error); }

    virtual void writeFields(JournalWriter& out) const = 0;
    // Sets the fields that source names (texts, numbers, flags, product identifiers, text
    // lists, errors); others keep their values.
    virtual void readFields(const FieldSource& source) = 0;

protected:
    Response(const Response&) = default;

private:
    Result result_;
};

class DROVANE_API KordoResponse : public Response {
public:
    KordoResponse(const std::string& tag, const Kavel::EventIdentifier& id,
                  const std::string& operationCode, const Error& error)
        : Response(tag, id, error), operationCode_(operationCode) {}
    KordoResponse(Kavel::Event::LastingType tag, const Kavel::EventIdentifier& id,
                  const std::string& operationCode, const Error& error)
        : Response(tag, id, error), operationCode_(operationCode) {}
    KordoResponse* clone() const override = 0;

    const std::string& getOperationCode() const { return operationCode_; }
    void setOperationCode(const std::string& code) { operationCode_ = code; }
    const std::string& getOperationId() const { return operationCode_; }
    // The operation's name: the response's tag ("WriteCardInit", "CardInfo", ...).
    virtual const std::string& getOperationName() const { return getType(); }

protected:
    KordoResponse(const KordoResponse&) = default;

private:
    std::string operationCode_;
};

}  // namespace Drovane
