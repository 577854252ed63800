// The benchmarks' settings from the environment.
#pragma once
#include <cstdint>
#include <cstdlib>

namespace BenchSupport {

// The number in the variable name, or fallback when it is unset or empty.
inline std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

}  // namespace BenchSupport
