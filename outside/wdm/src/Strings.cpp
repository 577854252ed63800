// Counted wide strings and the small formatter drivers use for their names.
#include <cstdarg>
#include <cstdio>

#include "wdm/Pool.h"
#include "wdm/Types.h"

namespace kwdm {

// Handles counted UTF-16 strings, whose lengths are in bytes, and formats names into fixed
// buffers. Strings set up by RtlInitUnicodeString borrow their buffer, while RtlFreeUnicodeString
// is for buffers from the pool; mixing the two aborts in ExFreePool.
size_t WideLength(const WCHAR* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

void RtlInitUnicodeString(UNICODE_STRING* dest, const WCHAR* source) {
  if (source == nullptr) {
    dest->Length = dest->MaximumLength = 0;
    dest->Buffer = nullptr;
    return;
  }
  size_t n = WideLength(source);
  dest->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  // Includes the terminator, which Length leaves out: "abc" gives 6 and 8.
  dest->MaximumLength = static_cast<USHORT>((n + 1) * sizeof(WCHAR));
  dest->Buffer = const_cast<WCHAR*>(source);
}

void RtlFreeUnicodeString(UNICODE_STRING* s) {
  if (s->Buffer != nullptr) ExFreePool(s->Buffer);
  // Clearing the pointer makes a second call on the same string harmless.
  s->Buffer = nullptr;
  s->Length = s->MaximumLength = 0;
}

bool RtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, BOOLEAN caseInsensitive) {
  if (a->Length != b->Length) return false;
  for (size_t i = 0; i < a->Length / sizeof(WCHAR); ++i) {
    WCHAR x = a->Buffer[i];
    WCHAR y = b->Buffer[i];
    if (caseInsensitive) {
      // Folds only ASCII letters; other characters must match exactly.
      if (x >= u'a' && x <= u'z') x = static_cast<WCHAR>(x - 32);
      if (y >= u'a' && y <= u'z') y = static_cast<WCHAR>(y - 32);
    }
    if (x != y) return false;
  }
  return true;
}

// Knows only %ws and %d and copies anything else as it stands. Output that does not fit is cut,
// still terminated, and reported as STATUS_BUFFER_TOO_SMALL.
NTSTATUS RtlStringCchPrintfW(WCHAR* dest, size_t cch, const WCHAR* format, ...) {
  if (cch == 0) return STATUS_INVALID_PARAMETER;
  va_list args;
  va_start(args, format);
  size_t out = 0;
  bool truncated = false;
  auto put = [&](WCHAR c) {
    // Keeps one place for the terminator: with cch 4, three characters are stored.
    if (out + 1 < cch)
      dest[out++] = c;
    else
      truncated = true;
  };
  for (const WCHAR* p = format; *p != 0; ++p) {
    if (p[0] == u'%' && p[1] == u'w' && p[2] == u's') {
      const WCHAR* s = va_arg(args, const WCHAR*);
      for (; s != nullptr && *s != 0; ++s) put(*s);
      // The loop's own ++p skips the third character.
      p += 2;
    } else if (p[0] == u'%' && p[1] == u'd') {
      char digits[16];
      std::snprintf(digits, sizeof digits, "%d", va_arg(args, int));
      for (const char* d = digits; *d != 0; ++d) put(static_cast<WCHAR>(*d));
      p += 1;
    } else {
      put(*p);
    }
  }
  va_end(args);
  dest[out] = 0;
  return truncated ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

}  // namespace kwdm
