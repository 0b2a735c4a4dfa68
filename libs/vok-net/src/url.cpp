// URL parsing and resolution on libcurl's CURLU, with the host brought into the standard
// form by hand (ASCII lower case, IDNA to ASCII through ICU's UTS #46, compressed IPv6).
#include "vok_net/url.hpp"

#include <curl/curl.h>
#include <unicode/uidna.h>

#include <charconv>
#include <memory>

#include "curl_library.hpp"
#include "vok_net/ip_address.hpp"

namespace vok_net {

namespace {

struct CurluDeleter {
  void operator()(CURLU* h) const { curl::url_cleanup(h); }
};
using Curlu = std::unique_ptr<CURLU, CurluDeleter>;

// Owns one string that url_get allocates through &p, and frees it on every way out, early returns
// included. Use a fresh object for each call, since a second write to p would lose the first
// string.
struct CurlString {
  char* p = nullptr;
  ~CurlString() {
    if (p) curl::free(p);
  }
};

// Independent of the locale, and bytes outside A to Z pass unchanged, so UTF-8 sequences survive.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What the standard does to every input first: leading and trailing C0 controls and blanks
// go, and so do tabs and line breaks anywhere. For http and https a backslash before the
// query or fragment is a path separator.
std::string clean_input(std::string_view text, bool special_base) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  // The scheme is read after the tabs and line breaks are gone, so one split by a tab is still
  // recognised. special_base counts only for text without a scheme of its own, as with a relative
  // reference in join().
  const auto scheme = scheme_prefix(out);
  const bool special = scheme ? (*scheme == "http" || *scheme == "https") : special_base;
  if (special) {
    for (char& c : out) {
      if (c == '?' || c == '#') break;
      if (c == '\\') c = '/';
    }
  }
  return out;
}

// The standard's domain-to-ASCII: UTS #46 without transitional mapping, with the bidi and
// joiner checks, and without the hyphen and DNS length checks.
std::optional<std::string> domain_to_ascii(std::string_view host) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::unique_ptr<UIDNA, void (*)(UIDNA*)> guard(idna, uidna_close);
  // Room for the growth that punycode brings. Should it still be too small, ICU reports an
  // overflow in status and the host is rejected below, not cut short.
  std::string out(host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const std::int32_t n =
      uidna_nameToASCII_UTF8(idna, host.data(), static_cast<std::int32_t>(host.size()), out.data(),
                             static_cast<std::int32_t>(out.size()), &info, &status);
  // These length, hyphen and empty label findings are tolerated; any other error bit rejects the
  // host.
  constexpr std::uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                    UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                    UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || n <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The host in its standard form, or the parser's reason why it has none.
vok_core::Expected<std::string, std::string> normal_host(std::string_view host) {
  // An IPv6 host arrives with both brackets, and cutting two characters relies on the closing one
  // being there. Parsing and printing again gives each address a single spelling:
  // [0:0:0:0:0:0:0:1] becomes [::1].
  if (host.starts_with('[')) {
    const std::string_view inner = host.substr(1, host.size() - 2);
    const auto ip = IpAddress::parse(inner);
    // A dotted IPv4 address also parses, but is not allowed between brackets.
    if (!ip || ip->family != IpAddress::Family::v6) return std::unexpected("Bad IPv6 address");
    return "[" + ip->text() + "]";
  }
  bool ascii = true;
  for (char c : host) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    out.assign(host);
    for (char& c : out) c = ascii_lower(c);
    // A label already in punycode must still be valid.
    if (out.find("xn--") == std::string::npos) return out;
  }
  // An ASCII host gets here only with "xn--" in it and is passed on in lower case; any other host
  // goes to ICU as it came.
  auto converted = domain_to_ascii(ascii ? std::string_view(out) : host);
  if (!converted || converted->empty()) return std::unexpected("Bad hostname");
  return std::move(*converted);
}

}  // namespace

// The shared last step of parse() and join(): it turns a filled handle into a Url. Being nested in
// Url, it may set that class's members directly.
struct Url::Reader {
  static vok_core::Expected<Url, std::string> from_handle(CURLU* h);
};

// Needs an absolute URL: no flag lets libcurl guess or supply a scheme, so "example.com/a" is an
// error. The library check must stay ahead of the first call into libcurl.
vok_core::Expected<Url, std::string> Url::parse(std::string_view text) {
  if (!curl::library()) return std::unexpected(std::string(curl::kMissing));
  Curlu h(curl::url());
  if (!h) return std::unexpected("out of memory");
  const std::string input = clean_input(text, false);
  const CURLUcode rc = curl::url_set(h.get(), CURLUPART_URL, input.c_str(),
                                     CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(curl::url_strerror(rc));
  return Reader::from_handle(h.get());
}

vok_core::Expected<Url, std::string> Url::join(const Url& base, std::string_view reference) {
  if (!curl::library()) return std::unexpected(std::string(curl::kMissing));
  Curlu h(curl::url());
  if (!h) return std::unexpected("out of memory");
  if (const CURLUcode rc =
          curl::url_set(h.get(), CURLUPART_URL, base.href_.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return std::unexpected(curl::url_strerror(rc));
  // A relative reference has no scheme, so the base decides whether its backslashes are
  // separators.
  const std::string input =
      clean_input(reference, base.scheme_ == "http" || base.scheme_ == "https");
  const CURLUcode rc = curl::url_set(h.get(), CURLUPART_URL, input.c_str(),
                                     CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(curl::url_strerror(rc));
  return Reader::from_handle(h.get());
}

std::string Url::origin() const {
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::uint16_t Url::port_or_default() const {
  if (port_) return *port_;
  if (scheme_ == "http") return 80;
  return 443;
}

vok_core::Expected<Url, std::string> Url::Reader::from_handle(CURLU* h) {
  CurlString host, zone;
  // The standard has no zone identifiers ("[fe80::1%25eth0]").
  if (curl::url_get(h, CURLUPART_ZONEID, &zone.p, 0) == CURLUE_OK)
    return std::unexpected("Bad IPv6 address");
  // A URL without a host skips the normalising and keeps an empty host_.
  if (curl::url_get(h, CURLUPART_HOST, &host.p, 0) == CURLUE_OK && host.p && *host.p) {
    auto normal = normal_host(host.p);
    if (!normal) return std::unexpected(std::move(normal).error());
    // The normal form goes back into the handle before anything is read for the result, so that
    // href_ and host_ agree. Reading href_ earlier would keep the old spelling of the host.
    if (*normal != host.p) {
      if (const CURLUcode rc = curl::url_set(h, CURLUPART_HOST, normal->c_str(), 0);
          rc != CURLUE_OK)
        return std::unexpected(curl::url_strerror(rc));
    }
  }
  Url url;
  CurlString href, scheme, port, final_host;
  if (const CURLUcode rc = curl::url_get(h, CURLUPART_URL, &href.p, CURLU_NO_DEFAULT_PORT);
      rc != CURLUE_OK)
    return std::unexpected(curl::url_strerror(rc));
  url.href_ = href.p;
  if (curl::url_get(h, CURLUPART_SCHEME, &scheme.p, 0) == CURLUE_OK && scheme.p)
    url.scheme_ = scheme.p;
  for (char& c : url.scheme_) c = ascii_lower(c);
  if (curl::url_get(h, CURLUPART_HOST, &final_host.p, 0) == CURLUE_OK && final_host.p)
    url.host_ = final_host.p;
  // With this flag libcurl reports no port when it is the scheme's default, which leaves port_
  // empty.
  if (curl::url_get(h, CURLUPART_PORT, &port.p, CURLU_NO_DEFAULT_PORT) == CURLUE_OK && port.p) {
    std::uint16_t n = 0;
    const std::string_view digits(port.p);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec == std::errc())
      url.port_ = n;
  }
  CurlString path, user, password, query, fragment;
  if (curl::url_get(h, CURLUPART_PATH, &path.p, 0) == CURLUE_OK && path.p) url.path_ = path.p;
  // Only the presence of a user or password is recorded here; the texts are freed on return. If a
  // user is found, the password is not asked for.
  url.credentials_ =
      (curl::url_get(h, CURLUPART_USER, &user.p, 0) == CURLUE_OK && user.p) ||
      (curl::url_get(h, CURLUPART_PASSWORD, &password.p, 0) == CURLUE_OK && password.p);
  url.query_ = curl::url_get(h, CURLUPART_QUERY, &query.p, 0) == CURLUE_OK && query.p;
  url.fragment_ = curl::url_get(h, CURLUPART_FRAGMENT, &fragment.p, 0) == CURLUE_OK && fragment.p;
  return url;
}

std::optional<std::string> scheme_prefix(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') {
      std::string s(text.substr(0, i));
      for (char& ch : s) ch = ascii_lower(ch);
      return s;
    }
    const bool ok = is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  return std::nullopt;
}

// A percent sign without two hex digits after it is kept as it stands, so decoding never fails:
// "a%2Bb+c%" becomes "a+b c%". The result holds raw bytes, which need not be valid UTF-8.
std::string form_decode(std::string_view text) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
               hex(text[i + 2]) >= 0) {
      // For %2B this is 2 * 16 + 11 = 43, the plus sign. It is appended as data and not read again
      // as a blank.
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Keeps the order of the pairs and any duplicates. The pair "a b" and "1&2" becomes a+b=1%262;
// escaping & and = inside names and values keeps the separators unambiguous.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&](std::string_view s) {
    for (char ch : s) {
      // Unsigned, because a negative char would give a negative index into hex. Each UTF-8 byte is
      // escaped on its own: C3 A9 becomes %C3%A9.
      const auto c = static_cast<unsigned char>(ch);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
          c == '-' || c == '.' || c == '_') {
        out.push_back(ch);
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out.push_back('&');
    encode(pairs[i].first);
    out.push_back('=');
    encode(pairs[i].second);
  }
  return out;
}

}  // namespace vok_net
