// The client API's routes against a live server: which view a path asks for, the checks a
// new chat and a mutation pass before the host is asked, each refusal's fixed answer, and
// result downloads streamed within their four permits.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "server_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_server/access/token_file.hpp"
#include "vok_server/client_calls.hpp"
#include "vok_server/serve/route_helpers.hpp"

namespace vok_server::testing {
namespace {

namespace json = vok_core::json;
using access::CredentialScope;

// A result body handed out in small pieces; with a gate, it waits before its first piece
// until the gate opens.
struct Gate {
  // Guards the fields below. One condition variable serves three different waits, so the notifiers
  // wake all waiters and each checks its own condition.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  // Counts bodies that have reached the gate. It is not lowered when they go on, so it is a
  // running total.
  int waiting = 0;
  int ended = 0;  // bodies gone: their download's permit went before them
  // The gate stays open afterwards, so a body that arrives later passes without waiting.
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // Lets a test hold until `n` downloads have really started reading. There is no time limit here.
  void wait_for(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return waiting >= n; });
  }
  void wait_ended(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ended >= n; });
  }
};

// Hands out at most 1000 bytes per read, so a larger result needs several reads, and returns 0
// once everything is out. A null gate means no waiting and no counting.
class PieceBody : public ResultBody {
 public:
  PieceBody(std::string bytes, std::shared_ptr<Gate> gate)
      : bytes_(std::move(bytes)), gate_(std::move(gate)) {}
  // Not copyable, because the destruction of a copy would count as one more ended download.
  PieceBody(const PieceBody&) = delete;
  PieceBody& operator=(const PieceBody&) = delete;
  ~PieceBody() override {
    if (!gate_) return;
    std::lock_guard lock(gate_->mutex);
    ++gate_->ended;
    gate_->changed.notify_all();
  }
  vok_server::ServerResult<std::size_t> read(char* into, std::size_t size) override {
    // Only the first read stops at the gate. waited_ belongs to this body alone and is set after
    // the wait, so later reads skip the mutex.
    if (gate_ && !waited_) {
      std::unique_lock lock(gate_->mutex);
      ++gate_->waiting;
      gate_->changed.notify_all();
      // The wait gives up the mutex while it sleeps, so other bodies can be counted and release()
      // can open the gate.
      gate_->changed.wait(lock, [&] { return gate_->open; });
      waited_ = true;
    }
    // The smallest of the room offered, the bytes left and 1000. With 200003 bytes and a large
    // enough buffer, that is 200 full pieces, one of 3 bytes, then 0.
    const std::size_t n = std::min({size, bytes_.size() - at_, std::size_t{1000}});
    std::copy_n(bytes_.data() + at_, n, into);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::shared_ptr<Gate> gate_;
  std::size_t at_ = 0;
  bool waited_ = false;
};

// The fake host with scripted client answers and a record of what the routes asked.
class ClientHost : public FakeHost {
 public:
  // Guards the script and the records below, because the server calls the answers while the test
  // thread is running. A test holds it to read a record.
  std::mutex lock;
  std::vector<std::pair<ClientView, std::string>> views;
  std::vector<std::pair<std::string, std::string>> agent_asks;
  std::vector<std::string> chat_requests;
  std::vector<vok_protocol::MutationRequest> mutations;
  // While one of these failures is set, its call fails each time, until a test sets another value.
  // Empty means success.
  std::optional<MutationFailure::Kind> mutation_failure;
  std::optional<ChatCreateFailure::Kind> chat_failure;
  std::optional<ResultFailure::Kind> result_failure;
  std::string result_name = "report.pdf";
  std::string result_kind = "file";
  std::string result_bytes = "0123456789";
  // Shared with the bodies handed out, so the test can hold and release downloads that are already
  // running.
  std::shared_ptr<Gate> gate;

  // Changes the script under the lock the answers read it with.
  template <class F>
  void set(F&& f) {
    // `f` runs with the lock held and must not take it again or call set(), since std::mutex is
    // not recursive.
    std::lock_guard l(lock);
    f(*this);
  }

  vok_core::Expected<json::Value, HostError> client_view(
      ClientView view, std::string_view argument, const vok_os::sync::CancelToken&) override {
    std::lock_guard l(lock);
    views.emplace_back(view, std::string(argument));
    // Echoes what was asked, so a test can read the route's choice of view straight from the
    // response body.
    return json::Value{{"view", static_cast<int>(view)}, {"argument", std::string(argument)}};
  }
  vok_core::Expected<std::optional<json::Value>, HostError> client_agent_conversations(
      std::string_view project, std::string_view agent) override {
    std::lock_guard l(lock);
    agent_asks.emplace_back(project, agent);
    // An empty optional is a successful answer that means no such agent, separate from a
    // HostError. The route turns it into agent_missing.
    if (agent == "gone") return std::optional<json::Value>();
    return std::optional<json::Value>(json::Value{{"conversations", json::Value::array()}});
  }
  vok_core::Expected<json::Value, HostError> client_models(
      std::string_view route, const vok_os::sync::CancelToken&) override {
    // Needs no lock, as it touches neither the script nor a record.
    return json::Value{{"routeId", std::string(route)}};
  }
  vok_core::Expected<json::Value, ChatCreateFailure> create_client_chat(
      std::string_view device, std::string_view project, std::string_view request_id,
      const std::optional<vok_protocol::ModelSelection>&,
      const vok_os::sync::CancelToken&) override {
    std::lock_guard l(lock);
    // Recorded before the scripted failure is looked at, so a request the host refuses is in the
    // list too. An empty list therefore shows that the route itself turned the request away.
    chat_requests.emplace_back(request_id);
    if (chat_failure) return std::unexpected(ChatCreateFailure{*chat_failure, HostError("no")});
    return json::Value{{"device", std::string(device)}, {"project", std::string(project)}};
  }
  vok_core::Expected<vok_protocol::MutationReceipt, MutationFailure> apply_client_mutation(
      std::string_view, const vok_protocol::MutationRequest& request,
      const vok_os::sync::CancelToken&) override {
    std::lock_guard l(lock);
    // Recorded ahead of the failure check, as with new chats.
    mutations.push_back(request);
    if (mutation_failure)
      return std::unexpected(MutationFailure{*mutation_failure, HostError("x")});
    return vok_protocol::MutationReceipt{std::nullopt, "m1", "completed", "2030-01-01T00:00:00Z",
                                         "Sent"};
  }
  vok_core::Expected<ResultFile, ResultFailure> client_result_file(std::string_view,
                                                                   std::string_view,
                                                                   std::uint64_t) override {
    std::lock_guard l(lock);
    if (result_failure) return std::unexpected(ResultFailure{*result_failure, HostError("disk")});
    // The body gets its own copy of the bytes, so a test may change the script while a download
    // runs. The size given is that of the same bytes, which the Content-Length check relies on.
    return ResultFile{result_name, result_kind, result_bytes.size(),
                      std::make_unique<PieceBody>(result_bytes, gate)};
  }
};

// A running server, its scripted host and an owner's session token. Each test builds its own, so
// records and failures do not carry over between tests.
struct Client {
  std::unique_ptr<TestServer> t;
  std::shared_ptr<ClientHost> host = std::make_shared<ClientHost>();
  std::string token;

  explicit Client(std::optional<std::string> route = "route-1") {
    // The host already exists here, because member initializers run before the constructor body;
    // the options callback can therefore hand it to the server. The token comes from the started
    // server, so it is fetched afterwards.
    t = start_server({.mode = Mode::token_file,
                      .client_listener = false,
                      .assets = false,
                      .options = [&](serve::ServeOptions& o) {
                        o.host = host->served();
                        o.route_id = route;
                      }});
    token = t->session_token(CredentialScope::owner);
  }
  // Sends the owner's token unless the test gives another, such as a wrong one to see the refusal.
  CurlResponse get(std::string path, std::optional<std::string> bearer = std::nullopt) const {
    return curl_request({"GET",
                         t->url(path),
                         {"Authorization: Bearer " + bearer.value_or(token)},
                         std::nullopt,
                         {}});
  }
  CurlResponse post(std::string path, std::string body,
                    std::optional<std::string> bearer = std::nullopt) const {
    return curl_request(
        {"POST",
         t->url(path),
         {"Authorization: Bearer " + bearer.value_or(token), "Content-Type: application/json"},
         std::move(body),
         {}});
  }
  // A mutation body with the device's own epoch and the digest of `input` as written.
  std::string mutation(std::string_view input, std::optional<std::string> digest = std::nullopt,
                       std::optional<std::string> epoch = std::nullopt) const {
    // Joined as text so that `input` goes out byte for byte. Building it through a JSON value
    // could change key order or spacing, and the digest would no longer fit. Passing `digest` or
    // `epoch` spoils just that one field.
    return R"({"epoch":")" + epoch.value_or(serve::client_mutation_epoch(token)) +
           R"(","counter":"1","operation":"chat.send","target":"c1","inputDigest":")" +
           digest.value_or(access::hash(input)) + R"(","input":)" + std::string(input) + "}";
  }
};

// The one answer these tests expect for an unknown token, whichever route is asked.
constexpr std::string_view kClientSignedOut =
    R"({"code":"signed_out","display":"This device is no longer connected. Pair it again."})";

TEST(ClientRoutes, PathsPickTheirViews) {
  Client c;
  struct Case {
    const char* path;
    ClientView view;
    const char* argument;
  };
  // What follows "/client/v1/chats/" is the argument, even when empty, and a repeated prefix is
  // dropped. A results path with no result name, or with a slash in its chat part, is not a
  // download and falls back to the conversation view. The query is not part of the match.
  const Case cases[] = {
      {"/client/v1/home", ClientView::home, ""},
      {"/client/v1/chats", ClientView::chats, ""},
      {"/client/v1/agents", ClientView::agents, ""},
      {"/client/v1/computers", ClientView::computers, ""},
      {"/client/v1/projects", ClientView::projects, ""},
      {"/client/v1/chats/abc", ClientView::conversation, "abc"},
      {"/client/v1/chats//client/v1/chats/abc", ClientView::conversation, "abc"},
      {"/client/v1/chats/", ClientView::conversation, ""},
      {"/client/v1/chats/c1/results/", ClientView::conversation, "c1/results/"},
      {"/client/v1/chats/a/b/results/r", ClientView::conversation, "a/b/results/r"},
      {"/client/v1/home?x=1", ClientView::home, ""},
  };
  for (const auto& k : cases) {
    const auto r = c.get(k.path);
    EXPECT_EQ(r.status, 200) << k.path;
    EXPECT_EQ(json::Value::parse(r.body),
              (json::Value{{"view", static_cast<int>(k.view)}, {"argument", k.argument}}))
        << k.path;
  }
  // The fixed paths match exactly, so a trailing slash is enough to miss.
  EXPECT_EQ(c.get("/client/v1/home/").status, 404);

  EXPECT_EQ(c.get("/client/v1/agents/p1/a.b_c-d/conversations").body, R"({"conversations":[]})");
  // The escape is decoded before the host is asked: the record below holds "my-project".
  EXPECT_EQ(c.get("/client/v1/agents/my%2Dproject/x/conversations").status, 200);
  EXPECT_EQ(c.get("/client/v1/agents/p/gone/conversations").body,
            R"({"code":"agent_missing","display":"That agent is no longer available."})");
  // Not the agent route: an agent part with "/", an agent name of 65 bytes.
  EXPECT_EQ(c.get("/client/v1/agents/p/a/b/conversations").status, 404);
  EXPECT_EQ(c.get("/client/v1/agents/p/" + std::string(65, 'a') + "/conversations").status, 404);
  {
    std::lock_guard l(c.host->lock);
    // Only three entries: the two paths answered with 404 never reached the host, while "gone" did
    // and was refused by its answer.
    const std::vector<std::pair<std::string, std::string>> asked = {
        {"p1", "a.b_c-d"}, {"my-project", "x"}, {"p", "gone"}};
    EXPECT_EQ(c.host->agent_asks, asked);
  }
  EXPECT_EQ(c.get("/client/v1/models").body, R"({"routeId":"route-1"})");

  // Without the route id, no models; without a device, nothing at all.
  Client no_route(std::nullopt);
  EXPECT_EQ(
      no_route.get("/client/v1/models").body,
      R"({"code":"models_unavailable","display":"Models are not available on this connection."})");
  // One path for each kind of route: a view, the models, a conversation and a download. The models
  // path would be unavailable on this server anyway, yet it answers signed_out, so the token is
  // checked first.
  for (const char* path : {"/client/v1/home", "/client/v1/models", "/client/v1/chats/x",
                           "/client/v1/chats/c1/results/r1"}) {
    const auto r = no_route.get(path, "vok_wrong");
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, kClientSignedOut) << path;
  }
  std::lock_guard l(no_route.host->lock);
  // The earlier models request is not recorded as a view, so an entry here could only come from a
  // request with the wrong token.
  EXPECT_TRUE(no_route.host->views.empty());
}

TEST(ClientRoutes, NewChatsAreCheckedBeforeTheHostIsAsked) {
  Client c;
  const std::string refused =
      R"({"code":"invalid_request","display":"Choose a project and try again."})";
  for (const std::string& body :
       {std::string("{"), std::string(R"({"project":""})"),
        std::string(R"({"project":"p","requestId":""})"),
        R"({"project":"p","requestId":")" + std::string(129, 'r') + R"("})",
        std::string(R"({"project":"p","requestId":"r\u00e9"})")}) {
    const auto r = c.post("/client/v1/chats", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, refused) << body;
  }
  {
    std::lock_guard l(c.host->lock);
    EXPECT_TRUE(c.host->chat_requests.empty());
  }
  // The upper edge: 128 characters pass and reach the host unchanged.
  const std::string longest(128, 'r');
  const auto made =
      c.post("/client/v1/chats", R"({"project":"p","requestId":")" + longest + R"("})");
  // The body names no device; the server derives it from the token, and the fake host echoes it
  // back.
  EXPECT_EQ(made.body, R"({"device":")" + serve::client_device_id(c.token) + R"(","project":"p"})");
  // Without a request id, each request gets a fresh one.
  (void)c.post("/client/v1/chats", R"({"project":"p"})");
  (void)c.post("/client/v1/chats", R"({"project":"p"})");
  {
    std::lock_guard l(c.host->lock);
    // Fatal, because the lines below index into the list and must not run on a shorter one. The
    // three are the longest id and the two requests without one.
    ASSERT_EQ(c.host->chat_requests.size(), 3u);
    EXPECT_EQ(c.host->chat_requests[0], longest);
    EXPECT_EQ(c.host->chat_requests[1].size(), 36u);
    EXPECT_NE(c.host->chat_requests[1], c.host->chat_requests[2]);
  }
  c.host->set([&](ClientHost& h) { h.chat_failure = ChatCreateFailure::Kind::request_conflict; });
  EXPECT_EQ(
      c.post("/client/v1/chats", R"({"project":"p"})").body,
      R"({"code":"request_conflict","display":"Keep the original choices or start a new chat."})");
  c.host->set([&](ClientHost& h) { h.chat_failure = ChatCreateFailure::Kind::model_unavailable; });
  EXPECT_EQ(c.post("/client/v1/chats", R"({"project":"p"})").status, 409);
  // Unlike the two refusals above, an internal failure gets no response at all.
  c.host->set([&](ClientHost& h) { h.chat_failure = ChatCreateFailure::Kind::internal; });
  EXPECT_EQ(c.post("/client/v1/chats", R"({"project":"p"})").status, 0);  // closed, no answer
  // Both the body and the token are bad, and the token decides the answer, so it is checked before
  // the body is judged.
  EXPECT_EQ(c.post("/client/v1/chats", "{", "vok_wrong").body, kClientSignedOut);
}

TEST(ClientRoutes, MutationsNeedTheirEpochAndTheDigestOfTheirInputAsWritten) {
  Client c;
  // The keys are deliberately out of alphabetical order, so that sorting them would give a
  // different text and a different digest.
  const std::string input = R"({"b":1,"a":2})";
  const std::string digest_error =
      R"({"code":"input_digest","display":"That change was not accepted. Refresh and try again."})";
  // The digest of the same object with its keys sorted. Its refusal shows that the server hashes
  // the input as received, not a form rebuilt after parsing.
  EXPECT_EQ(
      c.post("/client/v1/mutations", c.mutation(input, access::hash(R"({"a":2,"b":1})"))).body,
      digest_error);
  // The right digest in capitals is refused as well: the comparison is case-sensitive.
  std::string upper = access::hash(input);
  std::ranges::transform(upper, upper.begin(), [](char ch) { return std::toupper(ch); });
  EXPECT_EQ(c.post("/client/v1/mutations", c.mutation(input, upper)).body, digest_error);
  // The digest is correct here and the epoch is 64 characters long but not this device's, so the
  // epoch alone causes the refusal.
  EXPECT_EQ(
      c.post("/client/v1/mutations", c.mutation(input, std::nullopt, "0" + std::string(63, 'f')))
          .body,
      R"({"code":"mutation_epoch","display":"This connection changed. Refresh before trying again."})");
  EXPECT_EQ(c.post("/client/v1/mutations", R"({"epoch":"e"})").status, 400);
  EXPECT_EQ(c.post("/client/v1/mutations", c.mutation(input), "vok_wrong").body, kClientSignedOut);
  {
    std::lock_guard l(c.host->lock);
    EXPECT_TRUE(c.host->mutations.empty());  // none of these reached the host
  }
  // The first valid request. The receipt's leading empty optional is left out of the answer
  // instead of being written as null.
  const auto done = c.post("/client/v1/mutations", c.mutation(input));
  EXPECT_EQ(done.body, R"({"id":"m1","status":"completed","acceptedAt":"2030-01-01T00:00:00Z",)"
                       R"("display":"Sent"})");

  using Kind = MutationFailure::Kind;
  struct Case {
    Kind kind;
    long status;
    const char* code;
  };
  // Each host failure has a fixed status and code. All but one keep the name of their kind:
  // internal is reported as mutation_unavailable with 503, where a new chat would have its
  // connection closed.
  const Case cases[] = {
      {Kind::invalid_counter, 400, "invalid_counter"},
      {Kind::counter_conflict, 409, "counter_conflict"},
      {Kind::counter_gap, 409, "counter_gap"},
      {Kind::already_applied, 409, "already_applied"},
      {Kind::unsupported_operation, 400, "unsupported_operation"},
      {Kind::model_unavailable, 409, "model_unavailable"},
      {Kind::chat_busy, 409, "chat_busy"},
      {Kind::internal, 503, "mutation_unavailable"},
  };
  for (const auto& k : cases) {
    c.host->set([&](ClientHost& h) { h.mutation_failure = k.kind; });
    // The same counter is sent each time. That works because the fake host keeps no count and
    // answers only from its script.
    const auto r = c.post("/client/v1/mutations", c.mutation(input));
    EXPECT_EQ(r.status, k.status) << k.code;
    EXPECT_EQ(json::Value::parse(r.body)["code"], k.code);
  }
}

TEST(ClientRoutes, ResultsStreamWithTheirNameAndType) {
  Client c;
  // The file name in the answer comes from the host, not from the path asked for. Its directory
  // parts are dropped, leaving "x.PDF".
  c.host->set([&](ClientHost& h) { h.result_name = "../../x.PDF"; });
  // 200003 bytes need at least 201 reads of PieceBody, so this covers a body sent in many pieces.
  // The "end" makes a lost tail visible in the comparison.
  c.host->set([&](ClientHost& h) { h.result_bytes = std::string(200'000, 'x') + "end"; });
  const auto r = c.get("/client/v1/chats/c1/results/report.pdf");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, c.host->result_bytes);
  EXPECT_NE(r.headers.find("Content-Type: application/pdf\r\n"), std::string::npos) << r.headers;
  EXPECT_NE(r.headers.find("Content-Disposition: attachment; filename=\"x.PDF\"\r\n"),
            std::string::npos);
  EXPECT_NE(r.headers.find("Content-Length: 200003\r\n"), std::string::npos);

  // A name with no ASCII characters is replaced by "result" in the header. The kind "text" gives
  // the plain text type, as neither this name nor the path has an extension.
  c.host->set([&](ClientHost& h) { h.result_name = "报告"; });
  c.host->set([&](ClientHost& h) { h.result_kind = "text"; });
  const auto named = c.get("/client/v1/chats/c1/results/r");
  EXPECT_NE(named.headers.find("filename=\"result\""), std::string::npos);
  EXPECT_NE(named.headers.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);

  using Kind = ResultFailure::Kind;
  // A missing chat and a missing result share one answer, so the client cannot tell which of them
  // is gone.
  const std::pair<Kind, std::string> failures[] = {
      {Kind::chat_missing,
       R"({"code":"result_missing","display":"That result is no longer available."})"},
      {Kind::result_missing,
       R"({"code":"result_missing","display":"That result is no longer available."})"},
      {Kind::too_large,
       R"({"code":"result_too_large","display":"This result is too large to open on this device."})"},
      {Kind::store,
       R"({"code":"result_unavailable","display":"That result could not be opened. Try again."})"},
  };
  for (const auto& [kind, body] : failures) {
    c.host->set([&](ClientHost& h) { h.result_failure = kind; });
    EXPECT_EQ(c.get("/client/v1/chats/c1/results/r").body, body);
  }
}

TEST(ClientRoutes, AFifthDownloadAtOnceIsRefusedUntilOneEnds) {
  Client c;
  // Set before the downloads start, since each body receives the gate when it is created. It
  // begins closed.
  c.host->set([&](ClientHost& h) { h.gate = std::make_shared<Gate>(); });
  std::vector<std::future<CurlResponse>> running;
  // Each request blocks its thread until the download is complete, so holding four open at once
  // takes four threads.
  for (int i = 0; i < 4; ++i)
    running.push_back(
        std::async(std::launch::async, [&c] { return c.get("/client/v1/chats/c1/results/r"); }));
  // Without this wait the fifth request could get a permit ahead of one of the four and would then
  // hang at the closed gate.
  c.host->gate->wait_for(4);  // four downloads hold their permits
  // Answered while the gate is still closed, so the refusal comes at once and does not queue for a
  // permit.
  EXPECT_EQ(c.get("/client/v1/chats/c1/results/r").body,
            R"({"code":"result_busy","display":"Another result is opening. Try again."})");
  c.host->gate->release();
  for (auto& f : running) EXPECT_EQ(f.get().body, "0123456789");
  // A client can have its last byte before the server has given the permit back. Waiting for a
  // body to be destroyed closes that gap, and one free permit is enough for the next request.
  c.host->gate->wait_ended(1);
  // The gate is still open, so this body does not stop at it.
  EXPECT_EQ(c.get("/client/v1/chats/c1/results/r").body, "0123456789");
}

}  // namespace
}  // namespace vok_server::testing
