/*
 * Turns a response event into one line of text by trying its possible types from the most specific
 * to the most general. Init and progress events give their byte counts and status, other responses
 * their error, and anything else just its type.
 */
#include "ResponseText.h"

#include "Drovane/Responses.h"

namespace KordoTest {

// The size is repeated in the header's declaration, so both must change when a tag is added. The
// fixture registers its recorder once per entry.
const char* const CARD_RESPONSE_TAGS[15] = {
    "WriteCardInit",    "WriteCardProgress",    "WriteCard",    "VerifyCardInit",
    "VerifyCardProgress", "VerifyCard",         "ChecksumCardInit", "ChecksumCardProgress",
    "ChecksumCard",     "EraseCardInit",        "EraseCardProgress", "EraseCard",
    "ReadFilesFromCard", "CardInfo",            "CancelOperation"};

namespace {

std::string errorText(const Drovane::Error& error) {
    // An empty description adds no trailing space, which gives "WriteCard success".
    return error.getDescr().empty() ? error.getCode() : error.getCode() + " " + error.getDescr();
}

// On false, line is untouched, so the calls can be chained with || on the same string.
template <class Init, class Progress>
bool describeTrio(const Kavel::Event& event, std::string& line) {
    if (auto* init = dynamic_cast<const Init*>(&event)) {
        line = event.getType() + " " + std::to_string(init->getTotalBytes()) + " " + init->getStatus();
        return true;
    }
    if (auto* progress = dynamic_cast<const Progress*>(&event)) {
        line = event.getType() + " " + std::to_string(progress->getBytes()) + " " +
               progress->getCurrentItem() + " " + progress->getStatus();
        return true;
    }
    return false;
}

}  // namespace

std::string describeResponse(const Kavel::Event& event) {
    using namespace Drovane::Responses;
    std::string line;
    // Tried before the general Response cast, which would print an error text in place of the
    // bytes and status.
    if (describeTrio<WriteCardInit, WriteCardProgress>(event, line) ||
        describeTrio<VerifyCardInit, VerifyCardProgress>(event, line) ||
        describeTrio<ChecksumCardInit, ChecksumCardProgress>(event, line) ||
        describeTrio<EraseCardInit, EraseCardProgress>(event, line)) {
        return line;
    }
    if (auto* response = dynamic_cast<const Drovane::Response*>(&event)) {
        return event.getType() + " " + errorText(response->getError());
    }
    return event.getType();
}

}  // namespace KordoTest
