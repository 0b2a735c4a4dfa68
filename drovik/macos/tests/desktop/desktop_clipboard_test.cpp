// The clipboard through the packaged helper (built beside this program) on a real X server,
// with xclip as the other program that reads and sets the CLIPBOARD selection.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "drovik_core/adapter/requests.hpp"
#include "support.hpp"
#include "vok_os/process/command.hpp"
#include "vok_test/child_process.hpp"

#include <X11/Xlib.h>

namespace desktop_clipboard_test {

using namespace drovik_test;

// A 1x1 PNG (one opaque red pixel).
const std::string kPng = std::string(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52"
    "\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02\x00\x00\x00\x90\x77\x53"
    "\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00"
    "\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e"
    "\x44\xae\x42\x60\x82",
    69);

class Clipboard : public testing::Test {
 protected:
  static drovik_core::PlatformObject& platform() { return Desktop::get().platform(); }
  static std::optional<drovik_core::ClipboardContent> get(drovik_core::ClipboardKind kind) {
    auto r = platform().get_clipboard_content(kind, deadline_ms(5000));
    if (!r) throw std::runtime_error("read: " + r.error().message());
    return std::move(*r);
  }
  static std::string text_of(const std::optional<drovik_core::ClipboardContent>& c) {
    if (!c) return "<none>";
    const auto* t = std::get_if<drovik_core::ClipboardText>(&c->value);
    return t ? t->text : "<not text>";
  }
  // xclip's reading of the clipboard as `target`, byte for byte.
  static std::string xclip_out(const std::string& target) {
    return run("timeout 5 xclip -o -selection clipboard -t '" + target + "' 2>/dev/null; printf .");
  }
  // The bytes go through a file of this process's own: the desktop tests of other build
  // folders may run at the same time.
  static void xclip_in(const std::string& bytes, const std::string& target) {
    const std::string file = "/tmp/drovik-clipboard-in-" + std::to_string(::getpid());
    std::ofstream(file).write(bytes.data(), std::streamsize(bytes.size()));
    run("xclip -i -selection clipboard -t '" + target + "' " + file + " >/dev/null 2>&1");
    ::unlink(file.c_str());
  }
};

TEST_F(Clipboard, WrittenTextIsServedToOtherProgramsAndReadBack) {
  const std::string text = "grüße, clipboard\nline two";
  auto set =
      platform().set_clipboard_content({drovik_core::ClipboardText{text}}, deadline_ms(5000));
  ASSERT_TRUE(set) << set.error().message() << " " << set.error().platform_detail().value_or("");
  EXPECT_EQ(set->result.disposition, drovik_core::DeliverySemantics::delivered_verified);
  EXPECT_EQ(xclip_out("UTF8_STRING"), text + ".");
  EXPECT_EQ(text_of(get(drovik_core::ClipboardKind::text)), text);
  EXPECT_EQ(text_of(get(drovik_core::ClipboardKind::automatic)), text);
  // Text holds no image: asked for one, the clipboard holds none.
  EXPECT_FALSE(get(drovik_core::ClipboardKind::image).has_value());
}

TEST_F(Clipboard, ReadsWhatAnotherProgramSetIncludingALargeTransfer) {
  xclip_in("set by xclip", "UTF8_STRING");
  EXPECT_EQ(text_of(get(drovik_core::ClipboardKind::text)), "set by xclip");
  // Larger than one request: the owner sends it in INCR chunks.
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += "line " + std::to_string(i) + "\n";
  xclip_in(big, "UTF8_STRING");
  EXPECT_EQ(text_of(get(drovik_core::ClipboardKind::text)), big);
}

TEST_F(Clipboard, ImagesAndFileUrlsGoBothWays) {
  auto set = platform().set_clipboard_content({drovik_core::ClipboardImage{kPng, 1, 1, 1.0, 0}},
                                              deadline_ms(5000));
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(xclip_out("image/png"), kPng + ".");
  auto image = get(drovik_core::ClipboardKind::automatic);
  ASSERT_TRUE(image.has_value());
  const auto* img = std::get_if<drovik_core::ClipboardImage>(&image->value);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->bytes, kPng);
  EXPECT_EQ(img->width, 1u);
  EXPECT_EQ(img->height, 1u);

  // A size that is not the PNG's is refused by the helper, before it owns the clipboard.
  auto wrong = platform().set_clipboard_content({drovik_core::ClipboardImage{kPng, 2, 1, 1.0, 0}},
                                                deadline_ms(5000));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), drovik_core::ErrorCode::invalid_args);
  EXPECT_EQ(xclip_out("image/png"), kPng + ".");

  ASSERT_TRUE(platform().set_clipboard_content(
      {drovik_core::ClipboardFileUrls{{"file:///tmp/a%20b", "file:///etc/hosts"}}},
      deadline_ms(5000)));
  EXPECT_EQ(xclip_out("text/uri-list"), "file:///tmp/a%20b\r\nfile:///etc/hosts\r\n.");
  auto urls = get(drovik_core::ClipboardKind::automatic);
  ASSERT_TRUE(urls.has_value());
  ASSERT_TRUE(std::holds_alternative<drovik_core::ClipboardFileUrls>(urls->value));
  EXPECT_EQ(std::get<drovik_core::ClipboardFileUrls>(urls->value).urls,
            (std::vector<std::string>{"file:///tmp/a%20b", "file:///etc/hosts"}));
}

// Whether `window` is one of the root window's children (the helper's server makes its window
// there, and it goes when the server's connection does).
bool on_root(Display* d, Window window) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return false;
  const bool found = std::find(children, children + count, window) != children + count;
  if (children) XFree(children);
  return found;
}

TEST_F(Clipboard, ClearLeavesNothingAndEndsTheServer) {
  ASSERT_TRUE(platform().set_clipboard_content({drovik_core::ClipboardText{"to clear"}},
                                               deadline_ms(5000)));
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window server = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
  ASSERT_TRUE(server != 0 && on_root(d, server));
  auto cleared = platform().clear_clipboard(deadline_ms(5000));
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_FALSE(get(drovik_core::ClipboardKind::automatic).has_value());
  EXPECT_EQ(xclip_out("UTF8_STRING"), ".");
  // The server that held "to clear" lost the selection and ended: its connection, and with it
  // its window, is gone (polled: it hears of the loss from the X server). The window is this
  // session's own; a process search would also see the helpers of other sessions.
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = !on_root(d, server);
    if (!ended) ::usleep(20'000);
  }
  XCloseDisplay(d);
  EXPECT_TRUE(ended);
}

// The helper ends with status 0 after every answer it gives. The client reads the answer and
// not the status then, so under the sanitizers a leak reported at the helper's end (its X
// connection left open) would pass unseen, as would the report's cost to every clipboard call.
TEST_F(Clipboard, TheHelperEndsWithStatusZeroAfterEachAnswer) {
  const auto helper = vok_test::find_upwards("drovik/macos/drovik-macos-helper");
  ASSERT_TRUE(helper) << "the helper is not built above this program";
  const auto ask = [&](const std::string& operation, const std::string& payload) {
    auto command = vok_os::process::std_command(helper->string());
    command.arg(operation)
        .env_clear()
        .env("DROVIK_MACOS_HELPER_MODE", "clipboard")
        .env("DROVIK_MACOS_HELPER_PROTOCOL", "1")
        .env("DROVIK_MACOS_HELPER_TOKEN", std::string(64, 'a'))
        .env("DROVIK_MACOS_HELPER_OUTPUT_FD", "1")
        .env("DROVIK_MACOS_HELPER_DEADLINE_MS", "5000")
        .streams({.input = vok_os::process::Stdio::piped,
                  .output = vok_os::process::Stdio::piped,
                  .error = vok_os::process::Stdio::null});
    auto child = command.spawn();
    if (!child) return std::string("cannot start the helper");
    auto in = child->take_stdin();
    (void)in->write_all(payload);
    (void)in->close();
    auto out = child->take_stdout();
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out->fd(), buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    auto status = child->wait(vok_os::sync::CancelToken::never());
    const std::string header = text.substr(0, text.find('\n'));
    if (!status) return "not reaped: " + header;
    const bool ok = header.find("\"ok\":true") != std::string::npos;
    return status->to_string() + " " + (ok ? "ok" : header);
  };
  // Each kind of answer: a clear, nothing held, a write (whose server goes on), what it holds.
  for (const auto& [operation, payload] :
       std::vector<std::pair<std::string, std::string>>{{"clear", ""},
                                                        {"read:text", ""},
                                                        {"write:text", "from the helper"},
                                                        {"read:text", ""},
                                                        {"clear", ""}})
    EXPECT_EQ(ask(operation, payload), "exit status: 0 ok") << operation;
}

}  // namespace desktop_clipboard_test
