/*
 * Splits the whole text up front at any single character of the delimiters, then hands the pieces
 * out in order.
 */
#include "Gondal/Tokenizer.h"

namespace Gondal {

std::vector<std::string> Tokenizer::split(const std::string& text, const std::string& delimiters) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = delimiters.empty() ? std::string::npos : text.find_first_of(delimiters, start);
        if (end == std::string::npos) end = text.size();
        // Empty pieces are dropped: ",a,,b" split at "," gives "a" and "b".
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

Tokenizer::Tokenizer(const std::string& text, const std::string& delimiters)
    : tokens_(split(text, delimiters)) {}

std::string Tokenizer::nextToken() {
    // No token is empty, so "" always means the end.
    if (next_ >= tokens_.size()) return "";
    return tokens_[next_++];
}

}  // namespace Gondal
