// Cuts a streamed response body into lines as the bytes arrive, whatever the chunk
// boundaries: each line is decoded as UTF-8 (invalid sequences replaced), stripped of
// trailing "\r" and "\n", and handed on; a last line without a line feed is handed on at
// the end with all trailing white space removed. Empty lines are handed on too.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "vok_model/provider.hpp"
#include "vok_net/http/client.hpp"

namespace vok_model::stream {

using LineHandler = std::function<Result<void>(std::string_view line)>;

class LineSplitter {
 public:
  // Feeds one chunk; stops at the handler's first error.
  Result<void> feed(std::string_view chunk, const LineHandler& handler);
  // Hands on what is left after the last line feed.
  Result<void> finish(const LineHandler& handler);

 private:
  std::string buffer_;   // the start of a line that spans pieces
  std::string line_;     // that line once whole
  std::string decoded_;  // a line repaired to valid UTF-8
};

// Reads the whole body of `response` and calls `handler` once per line. A body read
// failure is an Http error.
Result<void> for_each_line(vok_net::http::Response& response, const LineHandler& handler);

}  // namespace vok_model::stream
