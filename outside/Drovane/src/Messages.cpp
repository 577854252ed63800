// Tags, journal writers and the response factory of the generated request and response
// classes (MessageTable.def).
#include <functional>
#include <map>

#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "FieldSource.h"
#include "JournalWriter.h"

namespace Drovane {
namespace Requests {

// The tag is the class name itself, so an entry Foo has the tag "Foo" and renaming an entry
// renames its tag. The static is built on the first call. In writeFields the static type of *this
// is the concrete class, which is what picks the right writeBaseFields overload.
#define DROVANE_REQUEST(Name, Base, Fields, ...)                               \
    const std::string& Name::getTag() {                                        \
        static const std::string tag(#Name);                                   \
        return tag;                                                            \
    }                                                                          \
    void Name::writeFields(JournalWriter& out) const {                         \
        writeBaseFields(*this, out);                                           \
        DROVANE_JOURNAL_FIELDS(Fields)                                         \
        (void)out;                                                             \
    }

namespace {
// The fallback for requests without base fields. For a class derived from KordoRequest the
// overload below is the closer match and wins. Both must stand before the table is included, where
// the macro is expanded.
void writeBaseFields(const Request&, JournalWriter&) {}
void writeBaseFields(const KordoRequest& request, JournalWriter& out) {
    out.add("operationCode", request.getOperationCode());
}
}  // namespace

#include "Drovane/MessageTable.def"
#undef DROVANE_REQUEST

}  // namespace Requests

namespace Responses {

namespace {
void writeBaseFields(const Response& response, JournalWriter& out) {
    out.add("error", response.getResult().getError());
}
// Writes both fields itself and does not go through the Response overload, because the JSON object
// keeps insertion order and operationCode is to come before error.
void writeBaseFields(const KordoResponse& response, JournalWriter& out) {
    out.add("operationCode", response.getOperationCode());
    out.add("error", response.getResult().getError());
}
// The current error is passed in and written back, so whatever read leaves untouched keeps its
// present value.
void readBaseFields(Response& response, const FieldSource& in) {
    Error error = response.getError();
    in.read("error", error);
    response.setError(error);
}
// The cast selects the overload for Response; without it this function would call itself without
// end.
void readBaseFields(KordoResponse& response, const FieldSource& in) {
    readBaseFields(static_cast<Response&>(response), in);
    std::string operationCode = response.getOperationCode();
    in.read("operationCode", operationCode);
    response.setOperationCode(operationCode);
}
}  // namespace

// writeFields and readFields expand the same field list, so what a response writes and what it can
// be filled from stay in step. Base fields come first in both directions.
#define DROVANE_RESPONSE(Name, Base, Fields, ...)                              \
    const std::string& Name::getTag() {                                        \
        /* never destroyed: every response refers to it, to the very end */    \
        static const std::string& tag = *new std::string(#Name);               \
        return tag;                                                            \
    }                                                                          \
    void Name::writeFields(JournalWriter& out) const {                         \
        writeBaseFields(*this, out);                                           \
        DROVANE_JOURNAL_FIELDS(Fields)                                         \
    }                                                                          \
    void Name::readFields(const FieldSource& in) {                             \
        readBaseFields(*this, in);                                             \
        DROVANE_READ_FIELDS(Fields)                                            \
        (void)in;                                                              \
    }
#include "Drovane/MessageTable.def"
#undef DROVANE_RESPONSE

namespace {
using Factory = std::function<Response*(const Kavel::EventIdentifier&)>;

// Maps each tag to a function that makes the response: an entry Foo gives the key "Foo" and a call
// of new Foo(id). The table is built once, on first use, and only read afterwards, so several
// threads may look things up in it.
const std::map<std::string, Factory>& factories() {
    static const std::map<std::string, Factory> table = {
#define DROVANE_RESPONSE(Name, Base, Fields, ...) \
    {#Name, [](const Kavel::EventIdentifier& i) -> Response* { return new Name(i); }},
#include "Drovane/MessageTable.def"
#undef DROVANE_RESPONSE
    };
    return table;
}
}  // namespace

// The caller owns the new response. An unknown tag gives null, which callers have to check, since
// request types are passed in here too and need not have a response of the same name.
Response* create(const std::string& tag, const Kavel::EventIdentifier& id) {
    auto it = factories().find(tag);
    return it == factories().end() ? nullptr : it->second(id);
}

// Asks the same table as create, so it is true exactly for the tags that create can make.
bool isTag(const std::string& tag) { return factories().count(tag) != 0; }

}  // namespace Responses
}  // namespace Drovane
