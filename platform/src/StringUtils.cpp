/*
 * Parses into a wide signed type, so 65536 or -1 gives 0 and does not wrap.
 */
#include "platform/StringUtils.h"

unsigned short toUnsignedShort(const std::string& text) {
    std::istringstream in(text);
    long long value = 0;
    if (!(in >> value) || value < 0 || value > 65535) return 0;
    return static_cast<unsigned short>(value);
}
