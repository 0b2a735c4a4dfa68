// What the host leaves for after a webhook's answer (`WebhookReply::after`): the connection
// runs it once the answer's write has ended and the sender has read the answer to its end
// (the server's side of the connection ended), never before, and once only, whatever became of
// the answer: written and read, turned into the server's own 503, or written to a sender
// already gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "server_fixture.hpp"

namespace vok_server::testing {
namespace {

using namespace std::chrono_literals;

// What the test's `after` saw.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  bool answer_read = false;  // the sender holds the whole answer
  int runs = 0;
  bool read_before_run = false;  // the answer was read by the time `after` ran
};

struct Case {
  const char* name;
  const char* status;     // the host's answer
  const char* sent;       // the status line the sender reads ("" for a sender gone at once)
  const char* body_tail;  // the answer's body ends with it
};

TEST(WebhookAfterAnswer, RunsOnceTheAnswerIsWrittenAndOnceOnly) {
  const Case cases[] = {
      {"admitted", "202 Accepted", "202 Accepted", R"(true})"},
      {"an answer the server refuses", "418 I'm a teapot", "503 Service Unavailable",
       R"(unavailable"})"},
      {"a sender gone before its answer", "202 Accepted", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;  // outlives the server, whose host holds the answer that refers to it
    auto t = start_server();
    t->host->webhook_reply = [&, status = std::string(c.status),
                              wait = *c.sent !=
                                     '\0']() -> vok_core::Expected<WebhookReply, HostError> {
      WebhookReply reply{.status = status, .body = R"({"run":"ar-1","duplicate":true})"};
      reply.after = vok_os::sync::OnceCall([&seen, wait] {
        std::unique_lock held(seen.mutex);
        // Run before the write, this waits in vain: the sender cannot read an answer not
        // yet sent.
        if (wait) seen.changed.wait_for(held, 3s, [&] { return seen.answer_read; });
        seen.read_before_run = seen.answer_read;
        ++seen.runs;
        seen.changed.notify_all();
      });
      return reply;
    };
    const std::string request =
        "POST /webhooks/v1/wh-1 HTTP/1.1\r\n" + t->host_header() + "Content-Length: 2\r\n\r\n{}";
    {
      RawSocket s = RawSocket::tcp(t->port());
      s.send(request);
      if (*c.sent == '\0') {
        s.close();
      } else {
        // To its end: the server ends its side before it runs `after`.
        const std::string got = s.read_all(5s);
        EXPECT_TRUE(got.ends_with(c.body_tail)) << got;
        EXPECT_EQ(parse_response(got).status, c.sent);
        std::lock_guard held(seen.mutex);
        seen.answer_read = true;
        seen.changed.notify_all();
      }
    }
    std::unique_lock held(seen.mutex);
    ASSERT_TRUE(seen.changed.wait_for(held, 5s, [&] { return seen.runs > 0; }));
    if (*c.sent != '\0') {
      EXPECT_TRUE(seen.read_before_run);
    }
    held.unlock();
    t.reset();  // the server and every reply it held are gone
    EXPECT_EQ(seen.runs, 1);
  }
}

}  // namespace
}  // namespace vok_server::testing
