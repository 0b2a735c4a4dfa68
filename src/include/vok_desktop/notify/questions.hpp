// Question notifications: when an agent asks the person to approve something while they are
// not looking at the window, the desktop posts a system notification with the question.
//
// `QuestionNotifier` watches the host's event feed on a thread of its own from the moment it
// is made (its subscription is opened in the constructor, so no question after that is
// missed): for every "approval" event it asks the window whether the person is looking (the
// main window exists, is shown and has the focus, and its page is the program's own); when not,
// it posts "{product} is waiting for your answer" with the question's title and line. Events
// skipped after a lag post nothing. It ends when the feed closes or it is destroyed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "vok_core/json/value_decl.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_server {
class HostFeed;
class FeedSubscription;
}  // namespace vok_server

namespace vok_desktop::notify {

// "{product} is waiting for your answer".
std::string question_title(std::string_view product);
// The event's "title" and "line" (a member that is missing or no text counts as empty), each
// trimmed, the empty ones dropped, joined by one space.
std::string question_body(const vok_core::json::Value& event);

struct QuestionHooks {
  // Whether the person looks at the window's own page; answered by the window's thread. It
  // returns soon after `cancel` fires (the notifier is going), and then its answer is unused.
  std::function<bool(const vok_os::sync::CancelToken& cancel)> looking;
  // Posts one system notification; a failure is ignored.
  std::function<void(const std::string& title, const std::string& body)> post;
};

class QuestionNotifier {
 public:
  QuestionNotifier(vok_server::HostFeed& host, std::string product, QuestionHooks hooks);
  ~QuestionNotifier();
  QuestionNotifier(const QuestionNotifier&) = delete;
  QuestionNotifier& operator=(const QuestionNotifier&) = delete;

 private:
  std::unique_ptr<vok_server::FeedSubscription> feed_;
  vok_os::sync::CancelToken stop_;
  std::jthread thread_;
};

}  // namespace vok_desktop::notify
