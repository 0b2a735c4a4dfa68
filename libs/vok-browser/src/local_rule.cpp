// The local-address rule: this computer, private names, the served-ports exception and the
// refusal texts.
#include "vok_browser/local_rule.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vok_net/address.hpp"

namespace vok_browser {

namespace {

// Decides whether a URL points at this computer or at a private name, whether it may be opened all
// the same, and how a refusal is worded. open_check judges a URL through check_public with a
// lookup, while landed judges an address by its host alone. Both then ask serves for the exception
// covering ports of the owner's project, and both build their message with refusal. A nullopt from
// either means no objection.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_dots(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

}  // namespace

bool this_computer(const vok_net::Url& url) {
  std::string_view host = url.host();
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  // Case and trailing dots don't matter: "LocalHost." is compared as "localhost".
  const std::string name = lowered(trim_dots(host));
  if (const auto ip = vok_net::IpAddress::parse(name)) {
    const auto& b = ip->bytes;
    // All of 127.x.x.x counts, but of the addresses starting with 0 only 0.0.0.0.
    if (ip->family == vok_net::IpAddress::Family::v4)
      return b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
    // Fifteen zero bytes and a last byte of 0 or 1 are the IPv6 addresses :: and ::1.
    const bool zero = std::all_of(b.begin(), b.begin() + 15, [](auto x) { return x == 0; });
    return zero && (b[15] == 0 || b[15] == 1);
  }
  return name == "localhost" || std::string_view(name).ends_with(".localhost");
}

std::optional<std::string> private_by_host(const vok_net::Url& url) {
  if (url.scheme() != "http" && url.scheme() != "https") return std::nullopt;
  if (auto reason = vok_net::local_host(url)) return reason;
  const std::string& host = url.host();
  // For address literals the verdict of local_host above is final; the name rules below don't fit
  // them.
  if (host.empty() || host.starts_with('[') || vok_net::IpAddress::parse(host)) return std::nullopt;
  const std::string name = lowered(trim_dots(host));
  // A name without a dot, such as "printer", counts as private, and so does "nas.local".
  if (name.find('.') == std::string::npos || std::string_view(name).ends_with(".local"))
    return vok_net::refusal_message(name);
  return std::nullopt;
}

std::string policy_text(bool local_pages) {
  return local_pages ? "public pages, and pages on this computer that a process of this project "
                       "serves itself (`process.start`)"
                     : "public pages only";
}

std::string refusal(const vok_net::Url& url, std::string_view reason, bool signed_in,
                    bool local_pages) {
  if (signed_in && this_computer(url))
    return fmt::format(
        "{}. The signed-in browser opens public pages only; open this page without `signed_in`.",
        reason);
  // The person's browser view opens any address, so that is where such a page is shown.
  return fmt::format(
      "{}. This browser opens {}. To show the person any address, show it in their browser view "
      "instead (it opens any address).",
      reason, policy_text(local_pages));
}

bool serves(const std::optional<LocalPages>& local_pages,
            const std::optional<std::filesystem::path>& workspace, const vok_net::Url& url,
            bool signed_in) {
  // The signed-in browser never gets the exception. The callback runs only when all these tests
  // pass, and it is asked afresh on each call, so a port counts only while it is listed.
  if (!local_pages || !workspace || signed_in || !this_computer(url)) return false;
  const std::uint16_t port = url.port_or_default();
  const auto ports = (*local_pages)(*workspace);
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

std::optional<std::string> open_check(const std::optional<LocalPages>& local_pages,
                                      const vok_net::Lookup& lookup, const vok_net::Url& url,
                                      const std::optional<std::filesystem::path>& workspace,
                                      bool signed_in, const vok_os::sync::CancelToken& cancel) {
  auto checked = vok_net::check_public(url, cancel, lookup);
  if (checked) return std::nullopt;
  // Asked only after the public check has failed, so a public page never needs the port list.
  if (serves(local_pages, workspace, url, signed_in)) return std::nullopt;
  return refusal(url, checked.error().message(), signed_in, local_pages.has_value());
}

std::optional<std::string> landed(const std::optional<LocalPages>& local_pages,
                                  const std::optional<std::filesystem::path>& workspace,
                                  std::string_view address, bool signed_in) {
  if (address.starts_with("blob:")) address.remove_prefix(5);
  auto url = vok_net::Url::parse(address);
  if (!url) return std::nullopt;
  auto reason = private_by_host(*url);
  if (!reason) return std::nullopt;
  if (serves(local_pages, workspace, *url, signed_in)) return std::nullopt;
  return refusal(*url, *reason, signed_in, local_pages.has_value());
}

}  // namespace vok_browser
