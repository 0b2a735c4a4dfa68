// The `token` subcommand over a real token file: create shows the token once, list names the
// live credentials, revoke locks a paired device out, and what is not in the table says so.
#include "vok_desktop/cli/token_command.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>

#include <regex>
#include <sstream>

#include "vok_server/access/tokens.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using vok_desktop::cli::kTokenUsage;
using vok_desktop::cli::token_command;
using vok_server::access::Tokens;

// Runs the words and expects plain success. An outcome can hold a value and still be marked
// failed, so both are checked. On an error it returns an empty string, so the caller's own
// comparison fails too instead of reading a value that is not there.
std::string ok(const vok_test::TempDir& dir, std::vector<std::string> words) {
  const auto out = token_command(dir.path(), words);
  EXPECT_TRUE(out) << (out ? "" : out.error().chain());
  EXPECT_TRUE(!out || !out->failed);
  return out ? out->text : std::string();
}
// The counterpart of ok: expects an error and returns its whole chain. If the command succeeds,
// the placeholder keeps a caller's comparison from matching by chance.
std::string refused(const vok_test::TempDir& dir, std::vector<std::string> words) {
  const auto out = token_command(dir.path(), words);
  EXPECT_FALSE(out);
  return out ? std::string("<output>") : out.error().chain();
}

TEST(TokenCommand, CreateListAndRevokeLockADeviceOut) {
  vok_test::TempDir dir;
  EXPECT_EQ(ok(dir, {"list"}), "no tokens in " + (dir / "access.json").string());
  const std::string made = ok(dir, {"create", "Laptop"});
  std::smatch m;
  // This has to be an ASSERT because m[1], the token itself, is used to the end of the test. The
  // match keeps iterators into `made`, so that string must stay alive and unchanged.
  ASSERT_TRUE(std::regex_match(
      made, m,
      std::regex("(vok_[0-9a-f]{64})\n\nThe token for `Laptop`\\. It is not shown again\\. "
                 "Revoke it with: vok-desktop token revoke Laptop")))
      << made;
  // Opened once and kept while later commands change the same folder, so the checks after each
  // revoke also prove that this object sees changes made outside it.
  const Tokens tokens = Tokens::in_store(dir.path());
  EXPECT_EQ(tokens.check(m[1].str()), "Laptop");
  EXPECT_EQ(refused(dir, {"create", "Laptop"}), "a token named `Laptop` exists; revoke it first");

  // A phone paired through a code of the laptop's.
  const auto code =
      tokens.pair_code("Laptop", std::chrono::minutes(10), std::chrono::hours(24), std::nullopt);
  // The code is dereferenced on the next statement, so a failure has to stop the test here.
  ASSERT_TRUE(code);
  const auto phone = tokens.redeem_as(*code, "Phone");
  // Two layers are tested before the token is read: the call itself may fail, and a call that
  // succeeds may still carry nothing.
  ASSERT_TRUE(phone && *phone);
  // The paired device is listed under the name of the token that made its code, joined by U+203A.
  // That full name is also what revoke takes.
  EXPECT_EQ(ok(dir, {"list"}), "Laptop\nLaptop \u203a Phone");

  // The lost phone alone.
  EXPECT_EQ(ok(dir, {"revoke", "Laptop \u203a Phone"}), "revoked `Laptop \u203a Phone`");
  EXPECT_FALSE(tokens.check((*phone)->token));
  // Revoking the device must leave the token it was paired from working.
  EXPECT_EQ(tokens.check(m[1].str()), "Laptop");
  // Revoking is not silently repeatable: a name that is already gone is an error.
  EXPECT_EQ(refused(dir, {"revoke", "Laptop \u203a Phone"}),
            "no token named `Laptop \u203a Phone`");
  EXPECT_EQ(ok(dir, {"revoke", "Laptop"}), "revoked `Laptop`");
  EXPECT_FALSE(tokens.check(m[1].str()));
}

TEST(TokenCommand, OtherWordsGiveTheUsageOrSayWhatIsNotBuilt) {
  vok_test::TempDir dir;
  // Each list breaks the grammar in one way: no words, wrong letter case, a word too many, a
  // missing name, or an option where the subcommand belongs.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {}, {"List"}, {"list", "x"}, {"create"}, {"create", "a", "b"}, {"revoke"}, {"--store"}})
    EXPECT_EQ(refused(dir, words), kTokenUsage) << ::testing::PrintToString(words);
  // The option counts only directly after pair-mobile; the JSON test below passes the same words
  // in the accepted order.
  EXPECT_EQ(refused(dir, {"pair-mobile", "Phone", "--json"}), kTokenUsage);
  EXPECT_EQ(refused(dir, {"pair-mobile", "a", "b"}), kTokenUsage);
  // A store folder after the words is no option of the subcommand.
  EXPECT_EQ(refused(dir, {"create", "Desk", "--store", "dir"}), kTokenUsage);
  // A blank name has the right number of words, so it gets past the usage check and is refused for
  // its content, with another message.
  EXPECT_EQ(refused(dir, {"create", " "}), "a token needs a name");
  // No refusal above may leave a store file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "access.json"));
}

TEST(TokenCommand, LinksTakeTheirMinutesAndPairingCodesTheirAddress) {
  vok_test::TempDir dir;
  // The values sit just outside 1 to 10080 (seven days of 1440 minutes) or are not whole numbers.
  // 18446744073709551616 is 2 to the 64th, which would wrap to 0 in 64 bits, so overflow must be
  // noticed and not reduced. One leading plus is allowed, two are not.
  for (const std::string& bad :
       std::vector<std::string>{"0", "10081", "-5", "1.5", "+", "", "++30", "18446744073709551616",
                                "99999999999999999999"})
    EXPECT_EQ(refused(dir, {"link", "Tablet", bad}), "MINUTES is 1 to 10080") << bad;
  EXPECT_TRUE(ok(dir, {"link", "Tablet", "+30"}).starts_with("vokl_"));
  // A number is its value, however many zeros lead it.
  EXPECT_TRUE(ok(dir, {"link", "Tablet", std::string(20, '0') + "30"}).starts_with("vokl_"));
  // The top of the range is included.
  EXPECT_TRUE(ok(dir, {"link", "Desk", "10080"}).starts_with("vokl_"));
  const std::string plain = ok(dir, {"pair"});
  EXPECT_TRUE(std::regex_match(
      plain, std::regex(R"([A-Z0-9]{4}-[A-Z0-9]{4}\n\nEnter this code within 10 minutes\.)")))
      << plain;
  // The third argument stands for the public address. Its outer spaces and closing slash are
  // dropped, while the port stays, as the expected text below shows.
  const std::string addressed = token_command(dir.path(), std::vector<std::string>{"pair", "desk"},
                                              std::string(" https://vok.example:8443/ "))
                                    ->text;
  EXPECT_TRUE(
      addressed.ends_with("\n\nOpen https://vok.example:8443 on the other device and enter this "
                          "code within 10 minutes."))
      << addressed;
  // Each address breaks one part of the rule: the scheme, a path, a user name, a query.
  for (const std::string& bad :
       std::vector<std::string>{"http://vok.example", "https://vok.example/x",
                                "https://me@vok.example", "https://vok.example/?q=1"})
    EXPECT_EQ(
        token_command(dir.path(), std::vector<std::string>{"pair"}, bad).error().message(),
        "VOK_PUBLIC_URL must be an HTTPS origin without credentials, a path, query, or fragment")
        << bad;
  // Text that does not parse as an address at all gets its own message, apart from the one for an
  // unsuitable origin.
  EXPECT_EQ(token_command(dir.path(), std::vector<std::string>{"pair"}, std::string("nonsense"))
                .error()
                .message(),
            "VOK_PUBLIC_URL must be a complete HTTPS origin");
}

}  // namespace

namespace {

using vok_desktop::cli::client_port;
using vok_desktop::cli::terminal_qr;

// A loopback listener on a port of the system's choosing, standing for the phone listener's
// client server.
struct Listener {
  // Member initialisers run before the constructor's body, so the socket is already open when bind
  // is called.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  Listener() {
    // Zeroed so that sin_port stays 0, which asks the system for a free port.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    // The order matters: getsockname can report the chosen port only after bind. No accept is
    // needed, since the kernel completes connections into the listen backlog by itself.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      std::abort();
    port = ntohs(at.sin_port);
  }
  // Closing the socket ends the listening, which the JSON test uses to get a port that has just
  // gone dead.
  ~Listener() { ::close(fd); }
};

TEST(TokenCommand, PhonePairingPrintsItsCodeAndAQrCodeWithAnAddress) {
  vok_test::TempDir dir;
  const std::string plain = ok(dir, {"pair-mobile"});
  EXPECT_TRUE(std::regex_match(
      plain, std::regex("[A-Z0-9]{4}-[A-Z0-9]{4}\n\nEnter this code in VOK mobile within 10 "
                        "minutes\\.\nSet VOK_PUBLIC_URL to the address to have it printed here "
                        "with a QR code\\.")))
      << plain;

  const auto addressed = token_command(dir.path(), std::vector<std::string>{"pair-mobile", "Desk"},
                                       std::string(" https://vok.example/ "));
  ASSERT_TRUE(addressed) << addressed.error().chain();
  const std::string& text = addressed->text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      text, m,
      std::regex("\n\nScan this QR code with VOK for iPhone\\.\n\nOpen https://vok\\.example "
                 "on another device and type:\n\n    ([A-Z0-9]{4}-[A-Z0-9]{4})\n\nThe code "
                 "works for 10 minutes\\.$")))
      << text;
  // The match starts at the blank line after the drawing, so everything before its position is the
  // QR code.
  const std::string qr = text.substr(0, static_cast<std::size_t>(m.position(0)));
  // Nothing decodes the drawing. The expected payload, a marker line, the origin and the code with
  // its dash, is drawn again and the two drawings are compared.
  EXPECT_EQ(qr, terminal_qr("vok-pair-v1\nhttps://vok.example\n" + m[1].str()));
  // A bad public address refuses before a code is made.
  EXPECT_EQ(
      token_command(dir.path(), std::vector<std::string>{"pair-mobile"},
                    std::string("http://vok.example"))
          .error()
          .message(),
      "VOK_PUBLIC_URL must be an HTTPS origin without credentials, a path, query, or fragment");
}

TEST(TokenCommand, TheQrCodeIsDrawnTwoRowsALineInsideItsQuietZone) {
  // Version 1 (21 modules) for a short text: 29 modules a side with the quiet zone, 15 lines.
  const std::string qr = terminal_qr("vok");
  std::vector<std::string> lines;
  std::stringstream in(qr);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Stops here on a wrong count, because lines up to index 14 are read below. 29 rows at two a
  // line give 14 full lines and one half-used line.
  ASSERT_EQ(lines.size(), 15U) << qr;
  // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are skipped.
  // A full block takes three bytes but counts as one cell.
  const auto cells = [](const std::string& line) {
    std::size_t n = 0;
    for (const char c : line)
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
  };
  for (const auto& line : lines) EXPECT_EQ(cells(line), 29U);
  // The quiet zone: the first two lines blank, and every line begins and ends with 4 blanks.
  EXPECT_EQ(lines[0], std::string(29, ' '));
  EXPECT_EQ(lines[1], std::string(29, ' '));
  // Line 2 holds rows 4 and 5: the finder pattern's top edge (dark) over its next row.
  EXPECT_TRUE(lines[2].starts_with("    \u2588\u2580\u2580\u2580\u2580\u2580\u2588")) << lines[2];
  // The last line holds the quiet zone's last row alone.
  EXPECT_EQ(lines[14], std::string(29, ' '));
  EXPECT_EQ(terminal_qr("vok"), qr);
  // A text too long for any QR code draws nothing.
  EXPECT_EQ(terminal_qr(std::string(8000, 'x')), "");
}

TEST(TokenCommand, ThePhoneListenersCodeIsJsonForItsRunningPort) {
  vok_test::TempDir dir;
  // Unlike ok, this accepts an outcome marked failed and returns it whole, since in JSON mode a
  // failure is still printed as text and the caller checks the mark itself.
  const auto json = [&](std::vector<std::string> words) {
    auto out = token_command(dir.path(), words);
    EXPECT_TRUE(out) << (out ? "" : out.error().chain());
    return out ? *out : vok_desktop::cli::TokenOutcome{};
  };
  // No remembered port, an invalid one, and one where nothing listens.
  auto missing = json({"pair-mobile", "--json"});
  EXPECT_EQ(missing.text, R"({"error":"not-running"})");
  EXPECT_TRUE(missing.failed);
  // 0 and 65536 lie just outside the valid ports 1 to 65535; the others are not numbers.
  for (const char* text : {"0", "65536", "x12", ""}) {
    vok_test::write_file(dir / "mobile-client-port", text);
    EXPECT_FALSE(client_port(dir.path())) << text;
  }
  vok_test::write_file(dir / "mobile-client-port", " 8421\n");
  // White space around the number is ignored. This test starts no listener on 8421, so reading the
  // port does not depend on one.
  EXPECT_EQ(client_port(dir.path()), 8421);
  {
    // The inner block closes the listener, so the file then names a well-formed port that nothing
    // in the test serves any more.
    Listener gone;
    vok_test::write_file(dir / "mobile-client-port", std::to_string(gone.port));
  }
  EXPECT_EQ(json({"pair-mobile", "--json", "Phone"}).text, R"({"error":"not-running"})");
  // The port is tried before the store is touched, so no code is made that could not be used.
  EXPECT_FALSE(std::filesystem::exists(dir / "access.json"));

  Listener listener;
  vok_test::write_file(dir / "mobile-client-port", std::to_string(listener.port) + "\n");
  const auto made = json({"pair-mobile", "--json", "Phone"});
  EXPECT_FALSE(made.failed);
  // Here the code is eight characters without the dash that the printed form has.
  EXPECT_TRUE(std::regex_match(made.text, std::regex("\\{\"code\":\"[A-Z0-9]{8}\",\"port\":" +
                                                     std::to_string(listener.port) + "\\}")))
      << made.text;
  // The token store's refusal goes to standard error; the failure is machine-readable.
  const auto refused_name = json({"pair-mobile", "--json", " "});
  EXPECT_EQ(refused_name.text, R"({"error":"failed"})");
  EXPECT_TRUE(refused_name.failed);
  // The note carries the reason separately, so the text stays pure JSON.
  EXPECT_TRUE(refused_name.note.has_value());
}

}  // namespace
