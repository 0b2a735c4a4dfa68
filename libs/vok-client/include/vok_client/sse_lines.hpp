// SseLines: the line splitter of one server-sent event stream. Bytes go in as they arrive;
// what comes out is the JSON value of every completed "data:" line and whether a comment line
// (one beginning with ":") was among them. Data lines stand alone: consecutive ones are not
// joined and blank lines separate nothing. "event:", "id:", "retry:" and every other line are
// ignored; a data line that is not JSON is dropped.
//
// Only the unfinished line is kept. A line that grows past `kLineLimit` bytes without its
// line feed is dropped whole (what arrived of it and the rest up to its line feed), so a peer
// cannot make the buffer grow without bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/value_fwd.hpp"

namespace vok_client {

class SseLines {
 public:
  static constexpr std::size_t kLineLimit = 16 * 1024 * 1024;

  struct Pushed {
    bool comment_seen = false;
    std::vector<vok_core::json::Value> values;
  };

  Pushed push(std::string_view bytes);

 private:
  void line(std::string_view raw, Pushed& out) const;
  std::string partial_;
  bool skipping_ = false;  // inside a line that passed the limit, up to its line feed
};

}  // namespace vok_client
