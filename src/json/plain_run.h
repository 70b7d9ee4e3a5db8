#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brivane::json {

// The first offset from i whose byte ends a plain run inside a string: a quotation mark, a
// reverse solidus, a control character or a non-ASCII byte. Strings are mostly long plain runs
// (data URLs), so this is the hot loop of every pass over JSON text.
inline std::size_t plain_run_end(const char* d, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    // A signed compare below 0x20 also catches every byte from 0x80 up.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmplt_epi8(v, space));
    if (int mask = _mm_movemask_epi8(hit)) return i + static_cast<unsigned>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  for (; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
  }
  return n;
}

}  // namespace brivane::json
