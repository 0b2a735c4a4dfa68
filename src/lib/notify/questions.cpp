// Question notifications (questions.hpp).
#include "vok_desktop/notify/questions.hpp"

#include <fmt/format.h>

#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_server/served_host.hpp"

namespace vok_desktop::notify {

// Posts a notification when the host's feed brings an event of kind "approval". The notifier
// subscribes on construction, and its own thread then waits for events, skips other kinds, asks
// the hooks whether the user is looking, and posts if not. The hooks therefore run on that thread.
std::string question_title(std::string_view product) {
  return fmt::format("{} is waiting for your answer", product);
}

// A missing, blank or non-string part is left out without a stray space: " Deploy " and "now" give
// "Deploy now".
std::string question_body(const vok_core::json::Value& event) {
  std::string out;
  for (const char* key : {"title", "line"}) {
    std::string_view text;
    if (event.is_object())
      if (const auto it = event.find(key); it != event.end() && it->is_string())
        text = it->get_ref<const std::string&>();
    text = vok_core::text::trim_white_space(text);
    if (text.empty()) continue;
    if (!out.empty()) out += ' ';
    out += text;
  }
  return out;
}

QuestionNotifier::QuestionNotifier(vok_server::HostFeed& host, std::string product,
                                   QuestionHooks hooks)
    : feed_(host.subscribe()) {
  thread_ = std::jthread([this, product = std::move(product), hooks = std::move(hooks)] {
    const std::string title = question_title(product);
    while (true) {
      const auto next = feed_->next(stop_, vok_os::sync::Clock::now() + std::chrono::hours(24));
      using Kind = vok_server::FeedNext::Kind;
      if (next.kind == Kind::closed || next.kind == Kind::cancelled) return;
      if (next.kind != Kind::event || !next.event) continue;  // a lag, or the day passed
      const auto& event = *next.event;
      const auto kind = event.find("kind");
      if (kind == event.end() || !kind->is_string() || *kind != "approval") continue;
      // Stopping is checked again after the hook, which may have taken a while.
      if (hooks.looking(stop_) || stop_.cancelled()) continue;
      hooks.post(title, question_body(event));
    }
  });
}

QuestionNotifier::~QuestionNotifier() {
  // The loop watches only this token, not the jthread's own, so joining the thread depends on it.
  stop_.cancel();
}

}  // namespace vok_desktop::notify
