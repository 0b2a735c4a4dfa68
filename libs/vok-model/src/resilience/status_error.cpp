// Failed answers of model services: the body decoded by its charset, the vendor's detail,
// the key masked, and 402/410 mapped to out-of-credit and retired.
#include "vok_model/resilience/status_error.hpp"

#include <nlohmann/json.hpp>

#include "text_util.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/charset.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/catalog/retired_models.hpp"
#include "vok_model/resilience/http_config.hpp"
#include "vok_model/resilience/retry_after.hpp"

namespace vok_model::resilience {

namespace {

constexpr std::string_view kRedacted = "[redacted]";
// Limits only the raw-body fallback; a detail found by the reader is not cut here.
constexpr std::size_t kDetailChars = 300;

// Lower-cases the whole header first, so the result can be compared with lower-case names. For
// example, Text/HTML; Charset="ISO-8859-1"; x=y gives iso-8859-1.
std::optional<std::string> charset_of(std::string_view content_type) {
  const std::string ct = vok_core::text::ascii_lower(content_type);
  const auto at = ct.find("charset=");
  if (at == std::string::npos) return std::nullopt;
  std::string_view v = std::string_view(ct).substr(at + 8);
  v = v.substr(0, v.find(';'));
  return std::string(vok_core::text::trim_ascii(v, " \""));
}

// Turns UTF-16 bytes into UTF-8 without ever failing: whatever cannot be paired or completed
// becomes U+FFFD.
std::string utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  std::size_t i = 0;
  auto unit = [&](std::size_t k) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[k]);
    const auto b = static_cast<unsigned char>(bytes[k + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  // The bound guarantees two bytes for unit(), which does no check of its own.
  while (i + 1 < bytes.size()) {
    std::uint32_t u = unit(i);
    i += 2;
    // A high surrogate consumes the next unit only if that is a low one; otherwise the next unit
    // is decoded on its own in the following round. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // 1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < bytes.size()) {
      const std::uint32_t lo = unit(i);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 2;
        vok_core::text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        continue;
      }
    }
    vok_core::text::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  // An odd last byte is half a unit and leaves one replacement mark.
  if (i < bytes.size()) vok_core::text::append_utf8(out, 0xFFFD);
  return out;
}

}  // namespace

// A byte order mark outranks the declared charset and is stripped. Without either, or with a
// charset that cannot be decoded, the bytes are read as UTF-8 with losses.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return vok_core::text::lossy_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFE\xFF")) return utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFF\xFE")) return utf16(bytes.substr(2), false);
  const auto cs = content_type ? charset_of(*content_type) : std::nullopt;
  if (cs) {
    if (*cs == "utf-16be") return utf16(bytes, true);
    // Plain utf-16 without a mark is taken as little-endian.
    if (*cs == "utf-16le" || *cs == "utf-16") return utf16(bytes, false);
    if (auto text = vok_core::text::decode_charset(bytes, *cs)) return std::move(*text);
  }
  return vok_core::text::lossy_utf8(bytes);
}

// Consumes the response. Detail comes from the vendor's reader first, then from the start of the
// body, then from a fixed phrase, so the error's detail is filled even for an empty body.
ProviderError raw_status_error(std::string_view provider, vok_net::http::Response&& response,
                               std::optional<std::string_view> secret, DetailReader reader) {
  vok_net::http::Response r = std::move(response);
  const std::uint16_t status = r.status();
  auto wait = retry_after(r.headers());
  std::string text;
  // A failed read other than a cancellation leaves the text empty, so the status and the wait are
  // still reported.
  if (auto body = r.read_all(kMaxReplyBytes)) {
    text = decode_body_text(*body, r.header("content-type"));
  } else if (body.error().stage == vok_net::http::TransportError::Stage::cancelled) {
    return ProviderError::cancelled();
  }
  // Masking comes before parsing and before the cut to kDetailChars, so the reader and the
  // fallback both see masked text and the cut cannot leave part of a key unmatched.
  if (secret && !secret->empty()) text = text::replace_all(text, *secret, kRedacted);

  auto parsed = vok_core::json::parse(text);
  // A body that is not JSON reaches the reader as a default value, so a reader has to cope with
  // that.
  const vok_core::json::Value value = parsed ? std::move(*parsed) : vok_core::json::Value();
  std::optional<std::string> detail = reader ? reader(value) : std::nullopt;
  if (!detail) {
    const std::string_view trimmed = vok_core::text::trim_white_space(text);
    detail = trimmed.empty() ? std::string("request failed")
                             : std::string(vok_core::text::first_chars(trimmed, kDetailChars));
  }
  return ProviderError::Status{std::string(provider), status, std::move(*detail),
                               wait ? std::optional(wait->count()) : std::nullopt};
}

ProviderError status_error(std::string_view provider, std::string_view model,
                           vok_net::http::Response&& response,
                           std::optional<std::string_view> secret, DetailReader reader) {
  ProviderError e = raw_status_error(provider, std::move(response), secret, reader);
  const auto* s = e.get<ProviderError::Status>();
  // Without a Status, as after a cancelled body read, there is nothing to map.
  if (!s) return e;
  if (s->status == 402) return ProviderError::OutOfCredit{s->provider, s->detail};
  if (s->status == 410) {
    // Besides shaping the error, a 410 records the model as retired in the catalog.
    catalog::retire(provider, model);
    return ProviderError::Retired{std::string(provider), std::string(model)};
  }
  return e;
}

}  // namespace vok_model::resilience
