// Line splitting of streamed bodies: lines wholly inside a received piece are handed on
// straight from it, and only a line that spans pieces is gathered in a buffer. The search
// for a line's end also notes whether the line has a byte above ASCII: a line without one
// is valid UTF-8 as it is, and only the others are checked.
#include "stream/line_splitter.hpp"

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/resilience/http_config.hpp"

namespace vok_model::stream {

namespace detail {

std::string_view as_text(std::string_view bytes, std::string& scratch) {
  if (vok_core::text::valid_utf8(bytes)) return bytes;
  scratch = vok_core::text::lossy_utf8(bytes);
  return scratch;
}

std::string_view trim_end(std::string_view s) {
  return vok_core::text::trim_end_white_space(s);
}

}  // namespace detail

Result<void> for_each_piece(vok_net::http::Response& response,
                            const std::function<Result<void>(std::string_view piece)>& piece) {
  Result<void> fed;
  std::size_t total = 0;
  bool over = false;
  VOK_TRY(response.read_each([&](std::string_view p) {
    over = p.size() > resilience::kMaxReplyBytes - total;
    if (over) return false;
    total += p.size();
    fed = piece(p);
    return fed.has_value();
  }));
  if (over) {
    using vok_net::http::TransportError;
    return std::unexpected(ProviderError::http(TransportError{
        TransportError::Stage::body,
        false,
        false,
        response.url(),
        fmt::format("error reading response body for url ({})", response.url()),
        {fmt::format("the body is larger than {} bytes", resilience::kMaxReplyBytes)}}));
  }
  return fed;
}

}  // namespace vok_model::stream
