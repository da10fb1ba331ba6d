// What the command's writers of JSON and of metrics agree on: which bytes
// are UTF-8, so that neither passes on what its reader cannot take.
#pragma once

#include <cstddef>
#include <string_view>

namespace ozcli {

// The length of the UTF-8 sequence at the start of v, 0 when it is none
// (overlong forms, surrogates and values past U+10FFFF included).
inline size_t utf8_length(std::string_view v) {
  if (v.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(v[i]); };
  const unsigned char c = b(0);
  const size_t n = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3
                              : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (n == 0 || n > v.size()) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((b(i) & 0xc0) != 0x80) return 0;
  if (n == 3 && ((c == 0xe0 && b(1) < 0xa0) || (c == 0xed && b(1) > 0x9f))) return 0;
  if (n == 4 && ((c == 0xf0 && b(1) < 0x90) || (c == 0xf4 && b(1) > 0x8f))) return 0;
  return n;
}

}  // namespace ozcli
