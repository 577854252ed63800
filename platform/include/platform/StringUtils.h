// Numbers to decimal text and back. Stateless; any thread.
#pragma once
#include <sstream>
#include <string>
#include <type_traits>

// Decimal text of a number through a string stream with default formatting. Character-sized
// integers are written as numbers ((unsigned char)65 gives "65").
template <class T, class = std::enable_if_t<std::is_arithmetic<T>::value>>
std::string toString(T value) {
    std::ostringstream out;
    if constexpr (std::is_integral<T>::value && sizeof(T) == 1 && !std::is_same<T, bool>::value)
        out << static_cast<int>(value);
    else
        out << value;
    return out.str();
}

// Reads a decimal number at the start of text (leading blanks allowed, anything after the
// digits ignored, as a string stream reads it). A text that holds no number, or a number
// outside 0..65535, gives 0.
unsigned short toUnsignedShort(const std::string& text);
