// The request and reply layer against a fake browser on the other end of two pipes: exact
// request texts, reply routing, event buffering, and calls that fail at once when the
// connection is gone; event handlers on the reader thread; a page's evaluation, navigation
// and settling over it.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <thread>

#include "vok_browser/cdp/chrome.hpp"
#include "vok_browser/cdp/wire.hpp"
#include "vok_browser/page.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"

namespace vok_browser::cdp {
namespace {

using vok_os::fs::File;

// Takes the parse result unchecked, so it is only for texts that are known to be JSON.
Json parsed(std::string_view text) {
  return vok_core::json::parse(text).value();
}

TEST(Wire, RequestTextsKeepTheirKeyOrder) {
  // Without a session the "sessionId" key is left out altogether, while empty params are still
  // written as {}.
  EXPECT_EQ(request_text(1, "Target.createTarget", Json::object(), std::nullopt),
            R"({"id":1,"method":"Target.createTarget","params":{}})");
  // With a session the key comes last, after the params. These are compared as exact texts, so a
  // change in key order or spacing fails here.
  EXPECT_EQ(
      request_text(7, "Runtime.evaluate", parsed(R"({"expression":"1","returnByValue":true})"),
                   "S1"),
      R"({"id":7,"method":"Runtime.evaluate","params":{"expression":"1","returnByValue":true},"sessionId":"S1"})");
}

TEST(Wire, RepliesAnswerTheirCallsAndEverythingElseIsAnEvent) {
  struct Case {
    const char* message;
    std::optional<std::uint64_t> id;
  };
  // An id counts only when it is a whole number from 0 up: 3 and 0 are replies, while -1, 1.5 and
  // the text "7" are not. The bare array shows that a message need not even be an object.
  for (const Case& c : {Case{R"({"id":3,"result":{}})", 3}, Case{R"({"id":0})", 0},
                        Case{R"({"id":-1})", std::nullopt}, Case{R"({"id":1.5})", std::nullopt},
                        Case{R"({"id":"7"})", std::nullopt}, Case{R"([1])", std::nullopt},
                        Case{R"({"method":"Page.loadEventFired"})", std::nullopt}})
    EXPECT_EQ(reply_id(parsed(c.message)), c.id) << c.message;

  Pending pending;
  Events events;
  // Stands in for a call that has been sent: it files the sending half under the id, where deliver
  // looks for it, and hands back the half that a caller would wait on.
  const auto wait_for = [&](std::uint64_t id) {
    auto [tx, rx] = vok_os::sync::OneShot<Answer>::channel();
    pending.calls.emplace(id, std::move(tx));
    // A structured binding is not moved implicitly on return, so the move has to be spelled out.
    return std::move(rx);
  };
  auto missing = wait_for(1), empty = wait_for(2), null_error = wait_for(3), bare = wait_for(4),
       error = wait_for(5);
  // Neither a result nor an error: the call still succeeds, with null as its value.
  deliver(parsed(R"({"id":1})"), pending, events);
  deliver(parsed(R"({"id":2,"result":{}})"), pending, events);
  // The presence of the "error" key decides, not its value: null is a failure too. With no message
  // text to take, this one and the next fall back to "error".
  deliver(parsed(R"({"id":3,"error":null})"), pending, events);
  deliver(parsed(R"({"id":4,"error":{"code":1}})"), pending, events);
  deliver(parsed(R"({"id":5,"error":{"message":"No target"}})"), pending, events);
  deliver(parsed(R"({"id":9,"result":{}})"), pending, events);  // nobody waits: dropped
  // A token that does not fire is enough here, because deliver ran on this same thread and the
  // answers are already waiting.
  const auto token = vok_os::sync::CancelToken::never();
  EXPECT_EQ(missing.recv(token).value().value(), Json());
  EXPECT_EQ(empty.recv(token).value().value(), Json::object());
  EXPECT_EQ(null_error.recv(token).value().error(),
            BrowserError(BrowserError::Kind::failed, "error"));
  EXPECT_EQ(bare.recv(token).value().error(), BrowserError(BrowserError::Kind::failed, "error"));
  EXPECT_EQ(error.recv(token).value().error(),
            BrowserError(BrowserError::Kind::failed, "No target"));
  // Answering a call also removes it from the map. The reply to id 9 had no entry, and the next
  // check shows that it was not kept as an event either.
  EXPECT_TRUE(pending.calls.empty());
  EXPECT_TRUE(events.messages.empty());

  for (int i = 0; i < 127; ++i) deliver(parsed(R"({"method":"e"})"), pending, events);
  // An id that is not valid makes the message an event, so this is number 128 after the 127 above.
  deliver(parsed(R"({"id":-1})"), pending, events);
  EXPECT_EQ(events.messages.size(), 128u);
  deliver(parsed(R"({"method":"last"})"), pending, events);
  // 128 events may wait. The next one makes the buffer shed 64 of them, so 128 - 64 + 1 = 65 are
  // left, with the newest at the back.
  EXPECT_EQ(events.messages.size(), 65u);
  EXPECT_EQ(events.messages.back()["method"], "last");

  auto waiting = wait_for(10);
  // Calls still waiting are answered with the kind `closed`, so that no caller stays blocked on a
  // connection that has ended.
  close_pending(pending);
  EXPECT_EQ(waiting.recv(token).value().error(),
            BrowserError(BrowserError::Kind::closed, "the browser closed"));
  EXPECT_TRUE(pending.closed);
}

TEST(Wire, FramesAreSplitAtNulBytesAndBounded) {
  // A limit of 8 bytes, small enough for the last check to pass it.
  Framer framer(8);
  std::vector<std::string> out;
  // The length is given because the literal holds a NUL, at which a plain C string would end. The
  // five bytes are one whole frame, {}, and the start of a second, [1, which the framer has to
  // keep.
  ASSERT_TRUE(framer.feed(std::string_view("{}\0[1", 5), out));
  // The first byte completes the kept frame to [1]. The second NUL follows directly on the first
  // and so yields an empty frame.
  ASSERT_TRUE(framer.feed(std::string_view("]\0\0", 3), out));
  EXPECT_EQ(out, (std::vector<std::string>{"{}", "[1]", ""}));
  // Nine bytes without a NUL are more than the limit of 8, and the feed reports failure.
  EXPECT_FALSE(framer.feed("123456789", out));
}

// A fake browser: reads NUL-framed requests from one pipe and answers on the other with
// what `answer` makes of each request.
class FakeBrowser {
 public:
  // Pipe `a` carries the requests and pipe `b` the replies. Chrome gets the writing end of the
  // first and the reading end of the second, and the fake keeps the opposite ends.
  explicit FakeBrowser(std::function<std::vector<std::string>(const Json&)> answer) {
    int a[2], b[2];
    EXPECT_EQ(::pipe2(a, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(b, O_CLOEXEC), 0);
    chrome = Chrome::over(File(a[1]), File(b[0]));
    in_ = File(a[0]);
    out_ = File(b[1]);
    // Started last, since the thread uses both pipe ends from its first step.
    thread_ = std::thread([this, answer = std::move(answer)] {
      Framer framer(1 << 20);
      std::vector<std::string> requests;
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(in_.fd(), buf, sizeof buf);
        // A read of 0 bytes means that the writing end of the request pipe is closed. This is how
        // the destructor gets the thread to finish.
        if (n <= 0) return;
        // One read may bring several requests or only a part of one; the framer keeps the
        // unfinished rest for the next round.
        framer.feed(std::string_view(buf, static_cast<std::size_t>(n)), requests);
        for (const auto& r : requests) {
          {
            std::lock_guard lock(mutex_);
            // Recorded before the answer is written, so a test whose call got its reply finds the
            // request in seen(). The lock is released before `answer` runs.
            seen_.push_back(r);
          }
          for (std::string reply : answer(parsed(r))) {
            reply.push_back('\0');
            if (::write(out_.fd(), reply.data(), reply.size()) < 0) return;
          }
        }
        // The framer appends to the vector, so without this the requests already answered would be
        // answered again after the next read.
        requests.clear();
      }
    });
  }
  // The join comes last because the thread sits in its read until Chrome lets go of the request
  // pipe. Another holder of `chrome` would keep that pipe open and the join waiting; the tests
  // declare their Page after the fake, so it is destroyed first.
  ~FakeBrowser() {
    end();
    chrome.reset();
    thread_.join();
  }
  // Closes the browser's side of the replies: the connection ends.
  void end() { out_ = File(); }
  // Gives a copy made under the lock, as the thread may still be adding requests.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::shared_ptr<Chrome> chrome;

 private:
  File in_, out_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST(Chrome, CallsGetIdsInOrderAndTheirReplies) {
  FakeBrowser fake([](const Json& request) -> std::vector<std::string> {
    const auto id = request["id"].get<std::uint64_t>();
    if (request["method"] == "Fail")
      return {fmt::format(R"({{"id":{},"error":{{"message":"No such thing"}}}})", id)};
    // A refusal that happens to read like the end of the connection is still a refusal.
    if (request["method"] == "Browser.close")
      return {fmt::format(R"({{"id":{},"error":{{"message":"the browser closed"}}}})", id)};
    // An event first, then the reply.
    return {R"({"method":"Target.targetCreated","params":{}})",
            fmt::format(R"({{"id":{},"result":{{"echo":{}}}}})", id, id)};
  });
  auto first = fake.chrome->call("Target.getTargets", Json::object());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The fake echoes the id it was sent, so 1 here and 2 below show both the numbering and that
  // each reply reached its own call.
  EXPECT_EQ((*first)["echo"], 1);
  EXPECT_EQ(fake.chrome->call("Runtime.evaluate", Json::object(), "S").value()["echo"], 2);
  // The call puts its method name in front of the browser's message. The refused request still
  // uses up an id, as the list of requests below shows.
  EXPECT_EQ(fake.chrome->call("Fail", Json::object()).error(),
            BrowserError(BrowserError::Kind::failed, "Fail: No such thing"));
  EXPECT_EQ(fake.chrome->call("Browser.close", Json::object()).error(),
            BrowserError(BrowserError::Kind::failed, "Browser.close: the browser closed"));
  EXPECT_EQ(fake.seen(), (std::vector<std::string>{
                             R"({"id":1,"method":"Target.getTargets","params":{}})",
                             R"({"id":2,"method":"Runtime.evaluate","params":{},"sessionId":"S"})",
                             R"({"id":3,"method":"Fail","params":{}})",
                             R"({"id":4,"method":"Browser.close","params":{}})"}));
  EXPECT_TRUE(fake.chrome->alive());
}

TEST(Chrome, AWaitingCallFailsAtOnceWhenTheConnectionEndsAndALaterOneWaitsItsLimit) {
  // The callback has to reach the fake it belongs to, so the pointer is declared first and
  // captured by reference. No request is sent before the assignment is done, so the callback does
  // not find it empty.
  std::shared_ptr<FakeBrowser> fake;
  fake = std::make_shared<FakeBrowser>([&](const Json&) -> std::vector<std::string> {
    fake->end();  // the browser dies instead of answering
    return {};
  });
  // The limit is far beyond the test's own: only the end of the connection can answer.
  fake->chrome->set_call_limit(std::chrono::minutes(10));
  EXPECT_EQ(fake->chrome->call("Page.navigate", Json::object()).error(),
            BrowserError(BrowserError::Kind::closed, "Page.navigate: the browser closed"));
  EXPECT_FALSE(fake->chrome->alive());
  // The writer still takes requests: a later call is queued, never answered, and times out.
  fake->chrome->set_call_limit(std::chrono::milliseconds(50));
  EXPECT_EQ(fake->chrome->call("Page.reload", Json::object()).error(),
            BrowserError(BrowserError::Kind::no_answer, "Page.reload: the browser did not answer"));
}

TEST(Chrome, AnUnansweredCallTimesOutAndItsLateReplyIsDropped) {
  std::vector<std::string> held;
  FakeBrowser fake([&](const Json& request) -> std::vector<std::string> {
    const auto id = request["id"].get<std::uint64_t>();
    if (id == 1) return {};  // never answered in time; answered late below
    // The second request brings the late answer to id 1 ahead of its own reply. Messages are read
    // in order, so once Next.call returns, the late one has been dealt with.
    return {R"({"id":1,"result":{}})", fmt::format(R"({{"id":{},"result":{{}}}})", id)};
  });
  fake.chrome->set_call_limit(std::chrono::milliseconds(50));
  EXPECT_EQ(fake.chrome->call("Slow.call", Json::object()).error(),
            BrowserError(BrowserError::Kind::no_answer, "Slow.call: the browser did not answer"));
  // Raised again so that a slow machine does not make the second call time out as well.
  fake.chrome->set_call_limit(std::chrono::seconds(30));
  EXPECT_TRUE(fake.chrome->call("Next.call", Json::object()).has_value());
  // The late reply went nowhere: not into the events either.
  EXPECT_EQ(fake.chrome->take_popup("C", "O"), std::nullopt);
}

TEST(Chrome, PopupsAreTakenNewestFirst) {
  FakeBrowser fake([](const Json& request) -> std::vector<std::string> {
    const auto id = request["id"].get<std::uint64_t>();
    // Builds one event; a null target leaves the "targetId" key out.
    const auto created = [](const char* context, const char* opener, const char* target) {
      return fmt::format(
          R"({{"method":"Target.targetCreated","params":{{"targetInfo":{{"browserContextId":"{}","openerId":"{}"{}}}}}}})",
          context, opener, target ? fmt::format(R"(,"targetId":"{}")", target) : "");
    };
    // The events go out before the reply, so all five are buffered by the time the call returns.
    return {created("C", "O", "old"),   created("C", "O", "new"),
            created("D", "O", "other"), created("C", "X", "other"),
            created("C", "N", nullptr), fmt::format(R"({{"id":{},"result":{{}}}})", id)};
  });
  ASSERT_TRUE(fake.chrome->call("Target.setDiscoverTargets", Json::object()).has_value());
  // Context and opener must both match. The popups of D/O and C/X arrived later than "new" but are
  // passed over, and D/O is still there to be taken at the end.
  EXPECT_EQ(fake.chrome->take_popup("C", "O"), "new");
  EXPECT_EQ(fake.chrome->take_popup("C", "O"), "old");
  EXPECT_EQ(fake.chrome->take_popup("C", "O"), std::nullopt);
  EXPECT_EQ(fake.chrome->take_popup("C", "N"), std::nullopt);  // taken, without a target id
  EXPECT_EQ(fake.chrome->take_popup("D", "O"), "other");
}

// A page's evaluation, navigation and settling against the fake browser: each expression is
// answered with the result the browser gives for it.
TEST(Page, EvaluationsGiveTheirValueOrWhyThePageRefused) {
  // Each entry is the protocol's whole "result" member, which is why the evaluation's own "result"
  // sits one level further in. The j in some raw strings is needed because their text contains a
  // parenthesis followed by a quote, which would end a plain one.
  const std::map<std::string, std::string> replies = {
      {"number", R"({"result":{"type":"number","value":4}})"},
      {"object", R"({"result":{"type":"object","value":{"a":[1,"b"]}}})"},
      {"undefined", R"({"result":{"type":"undefined"}})"},
      {"described", R"({"result":{},"exceptionDetails":{"text":"Uncaught",)"
                    R"("exception":{"description":"TypeError: x is not a function"}}})"},
      {"texted", R"j({"result":{},"exceptionDetails":{"text":"Uncaught (in promise)",)j"
                 R"("exception":{"description":7}}})"},
      {"bare", R"({"result":{},"exceptionDetails":{}})"},
      {"null", R"({"result":{},"exceptionDetails":null})"},
  };
  FakeBrowser fake([&](const Json& request) -> std::vector<std::string> {
    const auto id = request["id"].get<std::uint64_t>();
    const std::string expression = request["params"]["expression"].get<std::string>();
    if (expression == "broken") return {fmt::format(R"({{"id":{},"error":{{}}}})", id)};
    // The looked-up text goes in as an argument, so its braces need no doubling. An expression
    // missing from the map would throw on the fake's thread and end the test program.
    return {fmt::format(R"({{"id":{},"result":{}}})", id, replies.at(expression))};
  });
  const vok_browser::Page page{
      .session = "S", .target = "T", .context = "C", .chrome = fake.chrome};
  EXPECT_EQ(page.eval("number").value(), 4);
  EXPECT_EQ(page.eval("object").value(), parsed(R"({"a":[1,"b"]})"));
  // An evaluation without a "value" gives null rather than a failure.
  EXPECT_EQ(page.eval("undefined").value(), Json());
  // The reason is the exception's description if that is a text, else the "text" of the details,
  // else "error". In "texted" the description is the number 7, so the text is used. "null" shows
  // that the key alone marks a refusal, whatever it holds.
  const std::pair<const char*, const char*> refusals[] = {
      {"described", "the page refused: TypeError: x is not a function"},
      {"texted", "the page refused: Uncaught (in promise)"},
      {"bare", "the page refused: error"},
      {"null", "the page refused: error"},
      {"broken", "Runtime.evaluate: error"},  // the call's own failure, unchanged
  };
  for (const auto& [expression, message] : refusals)
    EXPECT_EQ(page.eval(expression).error().message(), message) << expression;
  // returnByValue stands before awaitPromise, so keys keep the order they were added in and are
  // not sorted.
  EXPECT_EQ(fake.seen().front(),
            R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"number",)"
            R"("returnByValue":true,"awaitPromise":true},"sessionId":"S"})");
}

TEST(Page, ANavigationTheBrowserCouldNotLoadFailsWithoutSettling) {
  FakeBrowser fake([](const Json& request) -> std::vector<std::string> {
    const auto id = request["id"].get<std::uint64_t>();
    if (request["method"] == "Page.navigate") {
      const std::string url = request["params"]["url"].get<std::string>();
      if (url == "http://nowhere.invalid/")
        return {fmt::format(R"({{"id":{},"result":{{"frameId":"F",)"
                            R"("errorText":"net::ERR_NAME_NOT_RESOLVED"}}}})",
                            id)};
      // An empty error text is still an error text, so the navigation fails with nothing after the
      // colon.
      if (url == "http://empty/")
        return {fmt::format(R"({{"id":{},"result":{{"errorText":""}}}})", id)};
      return {fmt::format(R"({{"id":{},"result":{{"frameId":"F","errorText":5}}}})", id)};
    }
    // Every request other than a navigation is told that the document is complete, so settling
    // ends at its first question.
    return {fmt::format(R"({{"id":{},"result":{{"result":{{"value":"complete"}}}}}})", id)};
  });
  const vok_browser::Page page{
      .session = "S", .target = "T", .context = std::nullopt, .chrome = fake.chrome};
  EXPECT_EQ(page.navigate("http://nowhere.invalid/").error().message(),
            "could not open http://nowhere.invalid/: net::ERR_NAME_NOT_RESOLVED");
  EXPECT_EQ(page.navigate("http://empty/").error().message(), "could not open http://empty/: ");
  EXPECT_EQ(fake.seen().size(), 2u);  // no settling after a failed load
  // An error text that is not a text is no failure: the page settles.
  ASSERT_TRUE(page.navigate("http://fine/").has_value());
  const auto seen = fake.seen();
  // Two failed navigations, the one that succeeded and a single settling question make four, the
  // last at index 3.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(parsed(seen[3])["params"]["expression"], "document.readyState");
}

TEST(Page, SettlingGoesOnThroughFailedEvaluationsUntilTheDocumentIsComplete) {
  // Counted on the fake's thread and read on the test's, hence atomic.
  std::atomic<int> asked{0};
  FakeBrowser fake([&](const Json& request) -> std::vector<std::string> {
    const auto id = request["id"].get<std::uint64_t>();
    switch (asked++) {
      case 0:  // the document is being replaced
        return {fmt::format(
            R"({{"id":{},"error":{{"message":"Execution context was destroyed."}}}})", id)};
      // An answer that arrives but is not "complete" keeps the settling going just as the failed
      // one does.
      case 1:
        return {fmt::format(R"({{"id":{},"result":{{"result":{{"value":"interactive"}}}}}})", id)};
      default:
        return {fmt::format(R"({{"id":{},"result":{{"result":{{"value":"complete"}}}}}})", id)};
    }
  });
  const vok_browser::Page page{
      .session = "S", .target = "T", .context = std::nullopt, .chrome = fake.chrome};
  page.settle();
  // settle() returns nothing, so the number of questions is the evidence: one failed, one
  // "interactive", one "complete", and none after that.
  EXPECT_EQ(asked.load(), 3);
}

}  // namespace
}  // namespace vok_browser::cdp
