// The request reader's rules (request_reader.hpp).
#include "vok_server/serve/request_reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_server::serve {

namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";

// Splits the decoded header block into the request line and the headers.
void parse_head(std::string_view head, Request& out) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  const auto words = vok_core::text::split_white_space(lines[0]);
  out.method = words.empty() ? std::string() : std::string(words[0]);
  const std::string_view target = words.size() > 1 ? words[1] : std::string_view("/");
  const auto question = target.find('?');
  out.path = std::string(target.substr(0, question));
  out.query =
      question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    out.headers.emplace_back(vok_core::text::trim_white_space(lines[i].substr(0, colon)),
                             vok_core::text::trim_white_space(lines[i].substr(colon + 1)));
  }
}

// The body's length: every "content-length" header (any case), each a list of one or more
// lengths split at ",", and every length the same run of decimal digits within 64 bits; 0
// without one. Anything else, disagreeing lengths above all, is no length: the request
// cannot be told from the one a front door may have read in it.
vok_core::Expected<std::uint64_t, ReadError> content_length(const Request& request) {
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : request.headers) {
    if (!vok_core::text::equals_ignore_ascii_case(name, "content-length")) continue;
    for (std::size_t start = 0; start <= value.size();) {
      const auto comma = std::min(value.find(',', start), value.size());
      auto item = std::string_view(value).substr(start, comma - start);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      start = comma + 1;
      std::uint64_t n = 0;
      const auto [end, failed] = std::from_chars(item.data(), item.data() + item.size(), n);
      if (item.empty() || item.front() < '0' || item.front() > '9' || failed != std::errc() ||
          end != item.data() + item.size() || (length && *length != n))
        return std::unexpected(ReadError::bad_length);
      length = n;
    }
  }
  return length.value_or(0);
}

}  // namespace

std::string_view message(ReadError error) {
  switch (error) {
    case ReadError::body_too_large:
      return "body too large";
    case ReadError::header_too_large:
      return "header too large";
    case ReadError::webhook_limited:
      return "webhook traffic limit reached";
    case ReadError::closed:
      return "closed";
    case ReadError::body_cut_short:
      return "the body ended before its announced length";
    case ReadError::bad_length:
      return "the body's length is not one decimal length";
  }
  return "";
}

std::uint64_t body_limit(std::string_view path, bool client_listener) {
  if (path.starts_with(kWebhookPrefix)) return kWebhookBodyLimit;
  if (path == "/client/v1/pair" || path == "/client/v1/account-pair") return kPairBodyLimit;
  if (path.starts_with("/client/v1/")) return kClientListenerBodyLimit;
  if (!client_listener) return path == "/rpc" ? kBodyLimit : kPairBodyLimit;
  return kClientListenerBodyLimit;
}

vok_core::Expected<bool, ReadError> RequestReader::take(std::string_view bytes) {
  if (complete_) return true;
  if (in_body_) {
    // Reached only once the route takes the body (the caller is known by then): the body is
    // kept in one buffer of its announced size, not one grown by doubling.
    if (request_.body.capacity() < length_) request_.body.reserve(length_);
    const std::uint64_t missing = length_ - request_.body.size();
    request_.body.append(
        bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(missing, bytes.size()))));
    complete_ = request_.body.size() >= length_;
    return complete_;
  }
  buffer_.append(bytes);
  if (buffer_.size() < kTerminator.size()) return false;
  const std::size_t from =
      scanned_ > kTerminator.size() - 1 ? scanned_ - (kTerminator.size() - 1) : 0;
  const auto end = std::string_view(buffer_).find(kTerminator, from);
  scanned_ = buffer_.size();
  if (end == std::string_view::npos) {
    if (buffer_.size() > kHeadLimit) return std::unexpected(ReadError::header_too_large);
    return false;
  }
  // A head whose end came in the read that passed the limit is over it all the same: taken
  // whenever it arrives in one large read, a head larger than the cap would be accepted, and the
  // cap would bound nothing of what a caller sends.
  if (end > kHeadLimit) return std::unexpected(ReadError::header_too_large);
  return start_body(end);
}

vok_core::Expected<bool, ReadError> RequestReader::start_body(std::size_t head_end) {
  parse_head(vok_core::text::lossy_utf8(std::string_view(buffer_).substr(0, head_end)), request_);
  length_ = VOK_TRY(content_length(request_));
  if (length_ > body_limit(request_.path, client_listener_))
    return std::unexpected(ReadError::body_too_large);
  const std::string_view rest = std::string_view(buffer_).substr(head_end + kTerminator.size());
  request_.body.assign(
      rest.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(length_, rest.size()))));
  buffer_.clear();
  buffer_.shrink_to_fit();
  in_body_ = true;
  complete_ = request_.body.size() >= length_;
  return complete_;
}

vok_core::Expected<void, ReadError> RequestReader::end() const {
  if (complete_) return {};
  if (in_body_) return std::unexpected(ReadError::body_cut_short);
  return std::unexpected(ReadError::closed);
}

}  // namespace vok_server::serve
