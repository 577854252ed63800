// Splits a text into the parts between delimiter characters. Empty parts (two delimiters in a
// row, or one at either end) are skipped: "\\a\\\\b\\" split at "\\" gives "a", "b".
// A value used by one thread.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace Gondal {

class Tokenizer {
public:
    // Any character of delimiters ends a part.
    Tokenizer(const std::string& text, const std::string& delimiters);

    bool hasMoreTokens() const { return next_ < tokens_.size(); }
    // The next part; "" when there is none.
    std::string nextToken();
    std::size_t countTokens() const { return tokens_.size(); }
    const std::vector<std::string>& getTokens() const { return tokens_; }

    static std::vector<std::string> split(const std::string& text, const std::string& delimiters);

private:
    std::vector<std::string> tokens_;
    std::size_t next_ = 0;
};

}  // namespace Gondal
