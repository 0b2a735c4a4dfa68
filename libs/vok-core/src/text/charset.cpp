// Charset decoding through ICU's converters: bytes to UTF-16 in pieces of a fixed buffer, each
// piece appended as UTF-8, so a large body costs one output string and no UTF-16 copy of it.
#include "vok_core/text/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <memory>

#include "vok_core/text/utf8.hpp"

namespace vok_core::text {

namespace {

// Writes one U+FFFD for each sequence the converter cannot decode (ICU's own substitute
// callback writes U+001A for some single-byte charsets).
void replace_each(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                  UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close and clone need nothing
  static const UChar kFffd = 0xFFFD;
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kFffd, 1, 0, err);
}

// Appends UTF-16 units to `out` as UTF-8, keeping a high surrogate that ends one piece for
// the low one that starts the next.
struct Utf16Sink {
  std::string& out;
  char16_t high = 0;

  void put(char16_t u) {
    if (high != 0) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((char32_t(high) - 0xD800) << 10) + (u - 0xDC00));
        high = 0;
        return;
      }
      append_utf8(out, kReplacement);
      high = 0;
    }
    if (u >= 0xD800 && u <= 0xDBFF)
      high = u;
    else
      append_utf8(out, (u >= 0xDC00 && u <= 0xDFFF) ? kReplacement : char32_t(u));
  }
  void finish() {
    if (high != 0) append_utf8(out, kReplacement);
    high = 0;
  }
};

}  // namespace

std::optional<std::string> decode_charset(std::string_view bytes, std::string_view label) {
  // ICU opens its default converter for the empty name; a NUL would cut the name short.
  if (label.empty() || label.find('\0') != std::string_view::npos) return std::nullopt;
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(
      ucnv_open(std::string(label).c_str(), &err), &ucnv_close);
  if (U_FAILURE(err) || !conv) return std::nullopt;
  err = U_ZERO_ERROR;
  const char* name = ucnv_getName(conv.get(), &err);
  if (U_SUCCESS(err) && name && std::string_view(name) == "UTF-8") return lossy_utf8(bytes);
  err = U_ZERO_ERROR;
  ucnv_setToUCallBack(conv.get(), replace_each, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;

  std::string out;
  out.reserve(bytes.size());
  Utf16Sink sink{out};
  const char* source = bytes.data();
  const char* const end = source + bytes.size();
  UChar piece[2048];
  for (;;) {
    UChar* target = piece;
    err = U_ZERO_ERROR;
    ucnv_toUnicode(conv.get(), &target, piece + std::size(piece), &source, end, nullptr, true,
                   &err);
    for (const UChar* u = piece; u != target; ++u) sink.put(static_cast<char16_t>(*u));
    if (err == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(err)) return std::nullopt;
    break;
  }
  sink.finish();
  return out;
}

}  // namespace vok_core::text
