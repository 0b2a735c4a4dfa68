// Text made of several pieces in one buffer of their joint size: what tests write as
// `std::string(n, 'a') + "…" + …`, where GCC 12 at -O2 warns about the temporaries' copies.
#pragma once

#include <string>
#include <string_view>

namespace vok_test {

template <class... Pieces>
std::string joined(const Pieces&... pieces) {
  std::string out;
  out.reserve((std::string_view(pieces).size() + ... + 0));
  (out.append(std::string_view(pieces)), ...);
  return out;
}

}  // namespace vok_test
