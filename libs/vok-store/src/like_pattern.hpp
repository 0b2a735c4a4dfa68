// Caller text inside a SQL LIKE pattern: every "%", "_" and the escape character "\" is
// escaped, so the text matches only itself (ASCII letters still match regardless of case,
// as LIKE does) and outside text cannot widen a prefix match. Use with ESCAPE '\'.
#pragma once

#include <string>
#include <string_view>

namespace vok_store {

inline std::string like_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace vok_store
