// Percent-encoding of a text for a URL query or a script string: letters, digits and
// "-._~" stay, every other byte becomes "%" and two upper-case hex digits. Pure function.
#pragma once
#include <string>

std::string urlEncode(const std::string& text);
