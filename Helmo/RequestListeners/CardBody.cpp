/*
 * Fills a CardBody from a parsed JSON body by walking a table of keys and member pointers, where
 * the type of each pointer selects the conversion. readCardBody settles the operation code first,
 * so that a later refusal can carry it, and then readMembers goes through the table. For lists of
 * objects readMembers calls itself with the table of the inner record. A refusal leaves as
 * BadCommand and the half-filled record is dropped.
 */
#include "RequestListeners/CardBody.h"

#include "RequestListeners/CardCommandListener.h"

namespace RequestListeners {

namespace {

// Joins several lambdas into one callable, so that std::visit picks the one that fits the member
// pointer. A new type in CardField's variant does not compile until readMembers has a lambda for
// it.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// C++17 does not deduce F for an aggregate by itself, so this guide is needed to write
// Overloaded{...} without naming the lambdas' types.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Fixed for all maps, whereas the members of a file object come from the command's own table.
const std::vector<CardField<CardMap>> MAP_MEMBERS = {
    {"cartridgeCode", &CardMap::cartridgeCode},
    {"version", &CardMap::version},
    {"paths", &CardMap::paths},
    {"files", &CardMap::files},
};

// The member as an array (absent: an empty one); BadCommand when it is something else.
Ruvel::TaggedValue listMember(const Ruvel::TaggedValue& parent, const std::string& key,
                              const std::string& code) {
    Ruvel::TaggedValue member = parent.get(key);
    // Null has to pass here, because an absent member counts as an empty list and is no error.
    if (!member.isNull() && !member.isArray())
        throw BadCommand(code, "The member \"" + key + "\" is not a list.");
    return member;
}

template <class Record>
void readMembers(const Ruvel::TaggedValue& parent, const std::vector<CardField<Record>>& members,
                 const CardBodyFields& fields, const std::string& code, Record& record) {
    for (const CardField<Record>& field : members) {
        const Ruvel::TaggedValue value = parent.get(field.key);
        std::visit(
            Overloaded{
                [&](std::string Record::*member) { record.*member = value.asString(); },
                [&](std::uint32_t Record::*member) {
                    // The step through the unsigned 64-bit type makes the cut to the low 32 bits
                    // well defined: 4294967297 becomes 1 and -1 becomes 4294967295.
                    record.*member = static_cast<std::uint32_t>(
                        static_cast<std::uint64_t>(value.asInt64()));
                },
                [&](bool Record::*member) { record.*member = value.asBool(); },
                [&](std::vector<std::string> Record::*member) {
                    const Ruvel::TaggedValue list = listMember(parent, field.key, code);
                    (record.*member).reserve(list.size());
                    for (size_t i = 0; i < list.size(); ++i)
                        (record.*member).push_back(list.element(i).asString());
                },
                [&](std::vector<CardFile> Record::*member) {
                    // resize makes default records first, so members that the command's table does
                    // not name stay "" or 0.
                    const Ruvel::TaggedValue list = listMember(parent, field.key, code);
                    (record.*member).resize(list.size());
                    for (size_t i = 0; i < list.size(); ++i)
                        readMembers(list.element(i), fields.fileMembers, fields, code,
                                    (record.*member)[i]);
                },
                [&](std::vector<CardMap> Record::*member) {
                    const Ruvel::TaggedValue list = listMember(parent, field.key, code);
                    (record.*member).resize(list.size());
                    for (size_t i = 0; i < list.size(); ++i)
                        readMembers(list.element(i), MAP_MEMBERS, fields, code,
                                    (record.*member)[i]);
                },
            },
            field.member);
    }
}

}  // namespace

CardBody readCardBody(const Ruvel::TaggedValue& body, const CardBodyFields& fields) {
    CardBody record;
    if (fields.operationCode) {
        const Ruvel::TaggedValue member = body.get("operationCode");
        // A null code gets past this test, reads as an empty text and is then refused by
        // checkOperationCode as missing.
        if (!member.isNull() && !member.isString())
            throw BadCommand(std::string(), "The operation code is not a text.");
        record.operationCode = member.asString();
        CardCommandListener::checkOperationCode(record.operationCode);
    }
    // Comes after the code check so that a refused list carries a usable code; without an
    // operation code in the table it stays empty.
    readMembers(body, fields.members, fields, record.operationCode, record);
    return record;
}

}  // namespace RequestListeners
