// The connection to an agent connector, over two pipes this test holds the agent's ends of:
// framing, ids, the responses it takes and skips, refusals, the line bound, the end of the
// output and cancellation while a permission decision waits.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_acp/client/conn.hpp"
#include "vok_acp/client/turn.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_orchestrate/core/worker.hpp"
#include "vok_runtime/approval/gate.hpp"

namespace {

namespace json = vok_core::json;
using vok_acp::AcpError;
using vok_acp::client::Conn;
using vok_acp::client::Turn;
using vok_orchestrate::core::worker::WorkerJob;

// The agent's side: what the client wrote, line by line, and what the agent says.
struct Peer {
  // Crosses two pipes: the client writes into `to_agent` and reads from `from_agent`, and the peer
  // keeps the opposite ends. Each end has one owner, so closing it is seen on the other side as
  // the end of the stream.
  Peer() {
    int to_agent[2];
    int from_agent[2];
    EXPECT_EQ(::pipe2(to_agent, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_agent, O_CLOEXEC), 0);
    reads = vok_os::fs::File(to_agent[0]);
    writes = vok_os::fs::File(from_agent[1]);
    conn.emplace(vok_os::fs::File(to_agent[1]), vok_os::fs::File(from_agent[0]));
  }
  // Blocks once the pipe is full. Short texts can be said before the call that reads them; a large
  // one needs its own thread.
  void say(const std::string& text) { ASSERT_TRUE(writes.write_all(text).has_value()); }
  // Closes the agent's output, which the client reads as the end of the stream.
  void end() { (void)writes.close(); }
  // The next line the client wrote.
  std::string heard() {
    // Read byte by byte, so nothing of the following line is taken and lost. It waits for a line
    // feed or the end of the pipe, and gives "" if the client closed without writing.
    std::string line;
    char c = 0;
    while (::read(reads.fd(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  vok_os::fs::File reads;
  vok_os::fs::File writes;
  // Optional so that it can be built after the pipes exist, and reset to close the client's ends
  // in the middle of a test.
  std::optional<Conn> conn;
  Turn turn{"/tmp", "Codex", false};
  WorkerJob job{};
};

TEST(Conn, NumbersRequestsAndTakesOnlyItsOwnResponse) {
  Peer p;
  // All of the agent's lines are queued before the first call. The string id "1" must not match
  // the number 1, the broken line and the unknown notification are skipped, and request 7 is
  // refused. The line for id 2 stays unread until the second call.
  p.say(R"({"jsonrpc":"2.0","id":"1","result":{"wrong":true}})"
        "\n"
        "not json at all\n"
        R"({"jsonrpc":"2.0","method":"other/note","params":{}})"
        "\n"
        R"({"jsonrpc":"2.0","id":7,"method":"fs/read_text_file","params":{}})"
        "\n"
        R"({"jsonrpc":"2.0","id":1,"result":{"ok":1}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2})"
        "\n");
  auto first = p.conn->call("initialize", json::Value::object(), p.turn, p.job, true);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(json::dump(*first), R"({"ok":1})");
  EXPECT_EQ(p.heard(), R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  // The refusal comes second because the client sent its own request before it read anything.
  // -32601 is JSON-RPC's code for a method not found.
  EXPECT_EQ(
      p.heard(),
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"fs/read_text_file is not offered"}})");
  auto second = p.conn->call("session/new", json::Value::object(), p.turn, p.job, true);
  ASSERT_TRUE(second.has_value());
  // A response with neither result nor error counts as success with a null result, which
  // open_session accepts for a loaded session.
  EXPECT_TRUE(second->is_null());
  EXPECT_EQ(p.heard(), R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{}})");
}

TEST(Conn, WordsAgentErrors) {
  struct Case {
    std::string method;
    std::string error;
    std::string want;
  };
  // The method chooses the words for the phase, with general ones for an unknown method. Details
  // follow the message in brackets, and an error without a message is shown as its JSON.
  const Case cases[] = {
      {"session/prompt", R"({"code":1,"message":"boom","data":{"details":"why"}})",
       "failed while working: boom (why)"},
      {"session/new", R"({"code":2})", R"(failed while opening its session: {"code":2})"},
      {"x/y", R"({"message":"no"})", "failed while talking to it: no"},
  };
  for (const Case& c : cases) {
    // A new peer for each case, so the request number starts at 1 again and matches the prepared
    // response.
    Peer p;
    p.say(R"({"jsonrpc":"2.0","id":1,"error":)" + c.error + "}\n");
    auto got = p.conn->call(c.method, json::Value::object(), p.turn, p.job, true);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(got.error().is<AcpError::Agent>());
  }
}

TEST(Conn, EndsWithTheOutputAndTheLineBound) {
  {
    Peer p;
    p.end();
    auto got = p.conn->call("initialize", json::Value::object(), p.turn, p.job, true);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "stopped");
    EXPECT_TRUE(got.error().is<AcpError::Stopped>());
  }
  {
    // Exactly 16 MiB with its line feed is one line; one byte more without one is refused.
    Peer p;
    std::string exact = R"({"jsonrpc":"2.0","id":1,"result":")";
    // The 3 bytes are the closing quote, the brace and the line feed added below. The length is
    // taken now, because `exact` grows in the next line.
    const std::size_t text = vok_acp::client::kMaxLine - exact.size() - 3;
    exact += std::string(vok_acp::client::kMaxLine - exact.size() - 3, 'a');
    exact += "\"}\n";
    ASSERT_EQ(exact.size(), vok_acp::client::kMaxLine);
    // Both parts together far exceed what a pipe holds, so writing here would block before call()
    // starts to read. The thread is declared after the peer and so joined before the peer goes.
    std::jthread writer([&] { p.say(exact + std::string(vok_acp::client::kMaxLine, 'b')); });
    auto got = p.conn->call("initialize", json::Value::object(), p.turn, p.job, true);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->get<std::string>().size(), text);
    // The bytes after the first line hold no line feed, so this read runs into the bound instead
    // of finding a line.
    auto next = p.conn->next_line(vok_os::sync::CancelToken::never());
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().message(), "sent a message too large to read");
    EXPECT_TRUE(next.error().is<AcpError::TooLarge>());
  }
}

// An approver that waits until the turn is cancelled.
struct Waiting final : vok_runtime::approval::Approver {
  // Gives no decision once the wait is over. The hour is only an upper bound, which the test's
  // cancel cuts short.
  std::optional<vok_runtime::approval::ApprovalDecision> decide(
      const vok_runtime::approval::ApprovalRequest&,
      const vok_os::sync::CancelToken& cancel) override {
    (void)cancel.sleep_for(std::chrono::hours(1));
    return std::nullopt;
  }
};

TEST(Conn, CancelledWhileThePersonDecidesSendsNoAnswer) {
  Peer p;
  p.job.gate = std::make_shared<vok_runtime::approval::ApprovalGate>(std::make_shared<Waiting>());
  // Queued before the call, so the client meets the permission request while it waits for the
  // prompt's response, which never comes.
  p.say(
      R"({"jsonrpc":"2.0","id":9,"method":"session/request_permission","params":{"toolCall":{"kind":"execute","rawInput":{"command":"ls"}},"options":[{"kind":"allow_once","optionId":"a"}]}})"
      "\n");
  // Reads the prompt request first, so the cancel falls in the middle of the call and not before
  // it.
  std::jthread canceller([&] {
    (void)p.heard();  // the request went out
    p.job.cancel.cancel();
  });
  auto got = p.conn->call("session/prompt", json::Value::object(), p.turn, p.job, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "cancelled");
  EXPECT_TRUE(got.error().is<AcpError::Cancelled>());
  // Joined before the pipe is read again, so two threads don't share its bytes.
  canceller.join();
  p.conn.reset();  // closes the client's end: nothing else was written
  // With the client's end closed this read finds the end of the pipe instead of waiting. An empty
  // line shows that neither a permission answer nor anything else followed the request.
  EXPECT_EQ(p.heard(), "");
}

TEST(Conn, QuietCallsDropSessionUpdates) {
  Peer p;
  std::vector<std::string> seen;
  p.job.on_event = [&](const vok_runtime::events::HarnessEvent& e) { seen.emplace_back(e.tag()); };
  // Update "a" stands before the first response and is read by the quiet call; "b" stands after it
  // and is read by the prompt. One tag in `seen` therefore means that only "b" was reported.
  p.say(
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call","toolCallId":"a"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"result":{}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call","toolCallId":"b"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"result":{}})"
      "\n");
  ASSERT_TRUE(p.conn->call("session/load", json::Value::object(), p.turn, p.job, true));
  ASSERT_TRUE(p.conn->call("session/prompt", json::Value::object(), p.turn, p.job, false));
  EXPECT_EQ(seen, std::vector<std::string>{"tool_call"});
}

// A connector that ended (its input read by nobody) fails the next send with the pipe's
// error; the write's SIGPIPE, at its default here, never ends this process.
TEST(Conn, ASendToAConnectorThatEndedFailsAndTheProcessGoesOn) {
  struct sigaction was {};
  struct sigaction dflt {};
  // Set explicitly, since an ignored SIGPIPE inherited from the test's surroundings would let the
  // test pass without showing anything.
  dflt.sa_handler = SIG_DFL;
  ::sigemptyset(&dflt.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &dflt, &was), 0);
  Peer p;
  (void)p.reads.close();
  // A notification without an id, so send() is tested alone and no response is awaited. The
  // earlier signal action is put back before the checks, because a failed ASSERT leaves the
  // function at once.
  json::Value note = json::Value::object();
  note["jsonrpc"] = "2.0";
  note["method"] = "session/cancel";
  const auto sent = p.conn->send(note);
  ::sigaction(SIGPIPE, &was, nullptr);
  ASSERT_FALSE(sent.has_value());
  EXPECT_NE(sent.error().message().find("Broken pipe"), std::string::npos)
      << sent.error().message();
}

// Writes more than the tail keeps and closes the pipe, so the reader meets its end. The text must
// be at most 4000 bytes, not empty, and match the end of what was written, so keeping the first
// bytes instead would fail.
TEST(Tail, KeepsTheEndOfWhatWasWritten) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  vok_acp::client::Tail tail{std::optional<vok_os::fs::File>(vok_os::fs::File(fds[0]))};
  std::string written;
  // The length is no multiple of 26, so the text ends in the middle of the alphabet and a piece
  // cut from its start would not match the end.
  for (int i = 0; i < 10000; ++i) written += static_cast<char>('a' + i % 26);
  {
    vok_os::fs::File w(fds[1]);
    ASSERT_TRUE(w.write_all(written).has_value());
  }
  auto text = tail.text(std::chrono::seconds(10));
  ASSERT_TRUE(text.has_value());
  EXPECT_LE(text->size(), 4000u);
  EXPECT_FALSE(text->empty());
  EXPECT_TRUE(written.ends_with(*text));
}

}  // namespace
