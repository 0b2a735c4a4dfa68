// The `token` subcommand (token_command.hpp).
#include "vok_desktop/cli/token_command.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <qrencode.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_mobile/pairing.hpp"
#include "vok_net/url.hpp"
#include "vok_server/access/tokens.hpp"

namespace vok_desktop::cli {

namespace {

// Carries out the `token` subcommand on the device tokens kept in the store and gives back the
// text to print. token_command sends `pair-mobile --json` to phone_listener_code, which answers in
// JSON and reports a failure as an outcome marked failed. Other words go to token_words, which
// answers in prose and reports a failure as an error. Both pairing forms make their code through
// the same Tokens call, and the prose one can also draw it with terminal_qr.
DesktopError refused(std::string text) {
  return DesktopError(std::move(text));
}

DesktopError store_error(const vok_server::ServerError& error) {
  return DesktopError(error.message());
}

}  // namespace

std::optional<std::uint16_t> client_port(const std::filesystem::path& store) {
  return vok_mobile::client_port(store);
}

// Draws two rows of modules in each line of text with half blocks, since a terminal cell is about
// twice as high as wide. The smallest code, 21 modules wide, has a side of 29 with its margins and
// takes 15 lines. The result is empty when the text cannot be encoded.
std::string terminal_qr(std::string_view text) {
  const std::string data(text);
  QRcode* code = QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) return {};
  // The QR standard asks for a light margin of four modules on each side, which scanners use to
  // find the code.
  constexpr int kQuiet = 4;
  const int width = code->width;
  const int side = width + 2 * kQuiet;
  const auto dark = [&](int row, int column) {
    row -= kQuiet;
    column -= kQuiet;
    if (row < 0 || column < 0 || row >= width || column >= width) return false;
    // Only the lowest bit of a module's byte is its colour; libqrencode keeps other flags in the
    // higher bits.
    return (code->data[row * width + column] & 1) != 0;
  };
  std::string out;
  for (int row = 0; row < side; row += 2) {
    if (row > 0) out += '\n';
    for (int column = 0; column < side; ++column) {
      const bool upper = dark(row, column);
      // A QR code's width is odd, so `side` is odd too and the last line has no lower row: that
      // half counts as light.
      const bool lower = row + 1 < side && dark(row + 1, column);
      out += upper && lower ? "\u2588" : upper ? "\u2580" : lower ? "\u2584" : " ";
    }
  }
  QRcode_free(code);
  return out;
}

namespace {

// Whether something accepts a TCP connection at 127.0.0.1:`port` within a second.
bool answers_on_loopback(std::uint16_t port) {
  // Non-blocking, so that connect returns at once and the poll below sets the longest wait.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  if (!open && errno == EINPROGRESS) {
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    // Writable means only that the attempt has ended, also when it was refused; SO_ERROR tells
    // which. On a timeout or a failed poll `open` stays false.
    if (::poll(&p, 1, 1000) == 1) {
      int error = 0;
      socklen_t size = sizeof error;
      open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
  }
  ::close(fd);
  return open;
}

// MINUTES: digits with one leading "+" allowed, a number within 64 bits, 1 to 10080.
std::optional<std::uint64_t> minutes_of(std::string_view word) {
  // from_chars takes no "+", so one is removed here; a second one, as in "++5", still fails below.
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  // The end must be reached as well: "15m" parses as 15 but stops at the "m", and is refused.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  if (v < 1 || v > 10080) return std::nullopt;
  return v;
}

}  // namespace

namespace {

// Each branch tests the verb together with the number of words, so an unknown verb, no words at
// all or a wrong count falls through to the usage error at the end.
DesktopResult<std::string> token_words(const std::filesystem::path& store,
                                       std::span<const std::string> words,
                                       const std::optional<std::string>& public_url) {
  using namespace std::chrono_literals;
  const auto tokens = vok_server::access::Tokens::in_store(store);
  const std::string_view verb = words.empty() ? std::string_view() : std::string_view(words[0]);
  if (verb == "list" && words.size() == 1) {
    const auto listed = tokens.list();
    if (!listed) return std::unexpected(store_error(listed.error()));
    if (listed->empty()) return "no tokens in " + tokens.path().string();
    std::string out;
    for (const auto& info : *listed) out += (out.empty() ? "" : "\n") + info.name;
    return out;
  }
  if (verb == "create" && words.size() == 2) {
    const auto token = tokens.create(words[1]);
    if (!token) return std::unexpected(store_error(token.error()));
    return fmt::format(
        "{}\n\nThe token for `{}`. It is not shown again. Revoke it with: vok-desktop token "
        "revoke {}",
        *token, words[1], words[1]);
  }
  if (verb == "revoke" && words.size() == 2) {
    const auto revoked = tokens.revoke(words[1]);
    if (!revoked) return std::unexpected(store_error(revoked.error()));
    // An unknown name is an error and not a quiet success, so the program exits with 1.
    if (!*revoked) return std::unexpected(refused(fmt::format("no token named `{}`", words[1])));
    return fmt::format("revoked `{}`", words[1]);
  }
  if (verb == "link" && (words.size() == 2 || words.size() == 3)) {
    // Twelve hours unless MINUTES is given; 90 becomes 5,400 seconds. The limit in minutes_of
    // keeps the product at 604,800 or less, so it cannot overflow.
    std::chrono::seconds access = 43'200s;
    if (words.size() == 3) {
      const auto minutes = minutes_of(words[2]);
      if (!minutes) return std::unexpected(refused("MINUTES is 1 to 10080"));
      access = std::chrono::seconds(*minutes * 60);
    }
    const auto link = tokens.link(words[1], 120s, access);
    if (!link) return std::unexpected(store_error(link.error()));
    return *link;
  }
  if (verb == "pair" && words.size() <= 2) {
    // Worked out before the code is made, so an address that is refused ends the command with no
    // new code. A blank one counts as not set.
    std::optional<std::string> address;
    if (public_url && !vok_core::text::trim_white_space(*public_url).empty())
      address = VOK_TRY(pairing_address(*public_url));
    const std::string name = words.size() == 2 ? words[1] : std::string("server");
    // The 600 seconds are the 10 minutes promised in the texts below; change them together. The
    // longer time is 90 days.
    const auto code = tokens.pair_code(name, 600s, std::chrono::seconds(7'776'000), std::nullopt);
    if (!code) return std::unexpected(store_error(code.error()));
    if (address)
      return fmt::format("{}\n\nOpen {} on the other device and enter this code within 10 minutes.",
                         *code, *address);
    return fmt::format("{}\n\nEnter this code within 10 minutes.", *code);
  }
  if (verb == "pair-mobile" && words.size() <= 2) {
    std::optional<std::string> address;
    if (public_url && !vok_core::text::trim_white_space(*public_url).empty())
      address = VOK_TRY(pairing_address(*public_url));
    const std::string name = words.size() == 2 ? words[1] : std::string("server");
    const auto code =
        tokens.external_client_pair_code(name, 600s, std::chrono::seconds(7'776'000), std::nullopt);
    if (!code) return std::unexpected(store_error(code.error()));
    // The QR code carries the address and the code together, so without an address only the code
    // can be given.
    if (!address)
      return fmt::format(
          "{}\n\nEnter this code in VOK mobile within 10 minutes.\nSet VOK_PUBLIC_URL to the "
          "address to have it printed here with a QR code.",
          *code);
    // If the drawing comes back empty, the text below still holds the address and the code to
    // type.
    const std::string qr = terminal_qr(vok_mobile::address_pairing_text(*address, *code));
    return fmt::format(
        "{}\n\nScan this QR code with VOK for iPhone.\n\nOpen {} on another device and "
        "type:\n\n    {}\n\nThe code works for 10 minutes.",
        qr, *address, *code);
  }
  return std::unexpected(refused(std::string(kTokenUsage)));
}

// `pair-mobile --json [NAME]`: the code without its "-" and the phone listener's port.
TokenOutcome phone_listener_code(const std::filesystem::path& store, std::string_view name) {
  using namespace std::chrono_literals;
  // Checked before a code is made: a known port is not enough, something must accept a connection
  // there, or the answer is "not-running" and no code is created.
  const auto port = client_port(store);
  if (!port || !answers_on_loopback(*port))
    return TokenOutcome{.text = R"({"error":"not-running"})", .failed = true};
  const auto tokens = vok_server::access::Tokens::in_store(store);
  const auto code =
      tokens.external_client_pair_code(name, 600s, std::chrono::seconds(7'776'000), std::nullopt);
  // The reason goes into the note, which main prints on standard error, so standard output stays
  // plain JSON for the program reading it.
  if (!code)
    return TokenOutcome{
        .text = R"({"error":"failed"})", .failed = true, .note = code.error().message()};
  std::string plain;
  for (const char c : *code)
    if (c != '-') plain += c;
  vok_core::json::Value answer = vok_core::json::Value::object();
  answer["code"] = plain;
  answer["port"] = *port;
  return TokenOutcome{.text = vok_core::json::dump(answer)};
}

}  // namespace

DesktopResult<TokenOutcome> token_command(const std::filesystem::path& store,
                                          std::span<const std::string> words,
                                          const std::optional<std::string>& public_url) {
  // `--json` counts only as the second word. `pair-mobile NAME --json` goes to token_words, where
  // three words are too many and give the usage error.
  if (!words.empty() && words[0] == "pair-mobile" && words.size() <= 3 &&
      ((words.size() >= 2 && words[1] == "--json")))
    return phone_listener_code(store, words.size() == 3 ? std::string_view(words[2]) : "phone");
  return TokenOutcome{.text = VOK_TRY(token_words(store, words, public_url))};
}

}  // namespace vok_desktop::cli
