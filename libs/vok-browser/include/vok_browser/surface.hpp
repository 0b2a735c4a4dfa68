// Surface: the back-end side of the person's view of a browser page beside a chat. It
// drives the fresh-browser page of the owner "person:" and the view id, never the
// signed-in browser, so the person's page never mixes with an agent's. All state lives in
// the service, keyed by the owner: a Surface is made per call and two with one id act on
// the same page.
//
// When the fresh browser had to start again, the view's page is gone: every operation but
// `open` and `close` then fails with "the browser page ended; open its address again"
// until `open` has found a page. The local-address rule of the agents' tool does not apply
// here: the person opens any http or https address.
//
// The calls of one view take turns, in the order they came: an open holds the turn until
// the page committed its address (not while it loads), so no picture or input reaches a page
// in the middle of its navigation, where the browser would drop it and never answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vok_browser/page.hpp"
#include "vok_browser/result.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/mutex.hpp"

namespace vok_browser {

class BrowserService;

// One picture of the view: the JPEG as the browser's base64 text, unchanged (at most
// 4,194,304 characters), and the page's state when it was taken. `width` and `height`
// repeat the clamped request.
struct SurfaceSnapshot {
  std::string image;
  std::string media_type = "image/jpeg";
  std::string url;
  std::string title;
  bool loading = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // {"image","media_type","url","title","loading","width","height"} in this order.
  Json to_json() const;
};

class Surface {
 public:
  Surface(std::shared_ptr<BrowserService> service, std::string owner)
      : service_(std::move(service)), owner_(std::move(owner)) {}

  const std::string& owner() const { return owner_; }

  using Token = vok_os::sync::CancelToken;
  Status open(std::string_view address, const Token& cancel = Token::never());
  Status key(std::string_view type, std::string_view key, std::string_view code,
             std::uint8_t modifiers, const Token& cancel = Token::never());
  Status pointer(std::string_view type, double x, double y, std::string_view button,
                 std::uint8_t clicks, const Token& cancel = Token::never());
  Status wheel(double x, double y, double dx, double dy, const Token& cancel = Token::never());
  Status text(std::string_view text, const Token& cancel = Token::never());
  Status resize(std::uint32_t width, std::uint32_t height, double scale,
                const Token& cancel = Token::never());
  Status back(const Token& cancel = Token::never());
  Status reload(const Token& cancel = Token::never());
  Status stop(const Token& cancel = Token::never());
  Result<SurfaceSnapshot> snapshot(std::uint32_t width, std::uint32_t height,
                                   const Token& cancel = Token::never());
  Status close(const Token& cancel = Token::never());

 private:
  using Turn = vok_os::sync::Mutex<>::Guard;
  Result<Turn> turn(const Token& cancel);
  Result<Page> page(bool reopen, const Token& cancel);
  Status page_command(std::string_view method, const Token& cancel);
  Result<Page> adopt_popup(const Page& page, const Token& cancel);

  std::shared_ptr<BrowserService> service_;
  std::string owner_;
};

}  // namespace vok_browser
