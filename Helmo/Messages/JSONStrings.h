// JSON string literals appended to an answer's text being built by hand, byte for byte as
// the documents' serializer writes them (no ASCII escaping; invalid UTF-8 replaced).
// Pure functions, callable from any thread.
#pragma once
#include <string>

namespace Messages {

// Appends text as a quoted JSON string: printable ASCII without quote or backslash is
// copied as it is, anything else goes through the serializer.
void appendJsonString(std::string& out, const std::string& text);

}  // namespace Messages
