// Absolute URLs in the form the WHATWG URL Standard serialises them, for the HTTP client
// and the web tool. Parsing and resolving a reference against a base are libcurl's URL API;
// on top of it the host is put into its standard form: ASCII letters lower-cased, an
// international name converted to its ASCII (punycode) form, an IPv6 literal compressed
// in lower case (IPv4 numbers of every notation are already dotted quads from libcurl).
// Input is trimmed of surrounding control characters and blanks, tabs and line breaks
// inside it are removed, and for http and https a backslash before the query counts as
// a slash; a default port is not written.
//
// Known difference from the standard: a blank in the query is written "+" (libcurl's
// encoding), where the standard writes "%20".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/result.hpp"

namespace vok_net {

class Url {
 public:
  // An absolute URL; the error is the parser's reason ("Bad scheme", "No host part in the
  // URL", ...).
  static vok_core::Expected<Url, std::string> parse(std::string_view text);
  // `reference` resolved against `base` (an absolute reference stands alone).
  static vok_core::Expected<Url, std::string> join(const Url& base, std::string_view reference);

  // The serialised URL.
  const std::string& href() const { return href_; }
  // Lower case: "http", "https", ...
  const std::string& scheme() const { return scheme_; }
  // As serialised: an IPv6 literal keeps its brackets; empty when the URL has none.
  const std::string& host() const { return host_; }
  // The port written in the URL, none when it is the scheme's default or absent.
  std::optional<std::uint16_t> port() const { return port_; }
  // The written port, else the scheme's default (80, 443), else 443.
  std::uint16_t port_or_default() const;
  // The path as serialised ("/" at least for http and https).
  const std::string& path() const { return path_; }
  // Whether the URL carries a user name or a password, a query, a fragment.
  bool has_credentials() const { return credentials_; }
  bool has_query() const { return query_; }
  bool has_fragment() const { return fragment_; }
  // The ASCII serialisation of the origin: scheme, "://", host and, when it is not the
  // scheme's default, ":" and the port; no trailing "/".
  std::string origin() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  // Reads the parts of a parsed libcurl handle and puts its host into the standard form.
  struct Reader;
  friend struct Reader;

  std::string href_;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  bool credentials_ = false;
  bool query_ = false;
  bool fragment_ = false;
};

// The scheme at the start of a text ("mailto" of "mailto:x"), lower-cased, when the text
// starts with one (a letter, then letters, digits, "+", "-" or ".", then ":").
std::optional<std::string> scheme_prefix(std::string_view text);

// Name and value pairs encoded as application/x-www-form-urlencoded ("a=b+c&d=%26").
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);
// One name or value of such a form decoded: "+" is a blank, "%XX" its byte; a "%" without two
// hexadecimal digits after it stays as it is. The bytes may not be UTF-8.
std::string form_decode(std::string_view text);

}  // namespace vok_net
