// Whether this test program runs under AddressSanitizer or ThreadSanitizer, for the tests that
// take smaller inputs there (the sanitized builds run many times slower) or skip a check the
// sanitizers' allocators make meaningless. gcc names its sanitizers with __SANITIZE_*__,
// clang with __has_feature.
#pragma once

namespace TestSupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

}  // namespace TestSupport
