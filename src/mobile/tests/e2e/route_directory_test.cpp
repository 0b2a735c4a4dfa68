// The route directory client and the presence against a loopback stand-in of the maker's
// route directory (vok_mobile_test/route_directory.hpp), with a recording phone listener in
// place of the real one.
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "vok_core/json/value.hpp"
#include "vok_mobile/presence.hpp"
#include "vok_mobile_test/route_directory.hpp"
#include "vok_test/fake_server.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_mobile;
using vok_os::sync::CancelToken;

// Checks the directory client alone, then the presence that drives it. A test scripts the
// directory with answer(), acts through a CloudRegistry or a Presence, and reads back the requests
// that arrived. Continuity joins a Presence to Account, which supplies subject and token, and to
// Phones, which records listener calls and supplies the reach to register. Both fakes lock because
// the presence also works from a reconnect task. The directory's log grows until forget(), while
// reading the listener's log empties it, so the order of reads and resets matters.
constexpr const char* kRoute = "0f8fad5b-d9cb-469f-a165-70867728950e";

using vok_mobile_test::Answer;
using vok_mobile_test::Directory;

// The route goes in twice: as the id that answers are compared with, and as the end of the URL
// that requests are built on, so a heartbeat goes to that URL plus "/heartbeat".
CloudRegistry registry_at(const std::string& origin, const std::string& route = kRoute) {
  auto base = VOK_MUST(api_origin(origin));
  return CloudRegistry(route, VOK_MUST(vok_net::Url::join(base, "/v1/runtime-routes/" + route)),
                       directory_client());
}

TEST(RouteDirectory, RequestsCarryTheBearerAndTheRouteBody) {
  Directory directory;
  auto registry = registry_at(directory.origin());
  RuntimeRouteInput input{.name = "Desk", .origin = "https://10.0.0.5:8423"};
  // The id has to be this client's own route or the registration fails with wrong_route; the extra
  // "seen" member has to be ignored.
  directory.answer({200, std::string(R"({"id":")") + kRoute + R"(","seen":1})"});
  EXPECT_TRUE(registry.register_route("tok-1", input, CancelToken::never()));
  EXPECT_TRUE(registry.heartbeat("tok-2", CancelToken::never()));
  EXPECT_TRUE(registry.remove("tok-3", CancelToken::never()));
  const auto seen = directory.seen();
  // Stops the test here on a wrong count, because the checks below index up to seen[2].
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(directory.calls(), (std::vector<std::string>{
                                   std::string("PUT /v1/runtime-routes/") + kRoute,
                                   std::string("POST /v1/runtime-routes/") + kRoute + "/heartbeat",
                                   std::string("DELETE /v1/runtime-routes/") + kRoute}));
  // Each call was given a different token, so one kept from an earlier call would show up here.
  EXPECT_EQ(seen[0].authorization, "Bearer tok-1");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // Compared with route_json() itself: this proves that the body is sent unaltered, not what its
  // fields are.
  EXPECT_EQ(seen[0].body, route_json(input));
  EXPECT_EQ(seen[1].authorization, "Bearer tok-2");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[2].authorization, "Bearer tok-3");
}

TEST(RouteDirectory, AnswersReadAsTheirErrors) {
  Directory directory;
  auto registry = registry_at(directory.origin());
  const std::string refused = "VOK's route directory refused this computer.";
  // A 204 needs no body, but a 200 must carry an object with a string id. The id is compared case
  // by case, so the upper-case spelling counts as another route. For refusals, code and message
  // fall back separately: the 404 keeps its own code and takes the general message, while the HTML
  // 500 takes both defaults. A 302 is reported as a refusal, not followed.
  const struct {
    Answer answer;
    // No error means that the heartbeat has to succeed.
    std::optional<RegistryError> error;
  } cases[] = {
      {{204, ""}, std::nullopt},
      {{201, std::string(R"({"id":")") + kRoute + "\"}"}, std::nullopt},
      {{200, ""},
       RegistryError{502, "invalid_response", "VOK's route directory returned an invalid route."}},
      {{200, R"({"id":7})"},
       RegistryError{502, "invalid_response", "VOK's route directory returned an invalid route."}},
      {{200, R"(["id"])"},
       RegistryError{502, "invalid_response", "VOK's route directory returned an invalid route."}},
      {{200, R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})"},
       RegistryError{502, "wrong_route", "VOK's route directory returned another route."}},
      {{404, R"({"error":{"code":"not_found"}})"}, RegistryError{404, "not_found", refused}},
      {{409, R"({"error":{"code":"taken","message":"Another computer has this route."}})"},
       RegistryError{409, "taken", "Another computer has this route."}},
      {{500, "<html>oops</html>", "text/html"}, RegistryError{500, "request_failed", refused}},
      {{302, ""}, RegistryError{302, "request_failed", refused}},
  };
  for (const auto& c : cases) {
    directory.answer(c.answer);
    const auto got = registry.heartbeat("t", CancelToken::never());
    if (!c.error) {
      EXPECT_TRUE(got) << c.answer.status << " " << c.answer.body;
    } else {
      // Has to stop the test on an unexpected success, since error() may not be read from a result
      // that holds a value.
      ASSERT_FALSE(got) << c.answer.status << " " << c.answer.body;
      EXPECT_EQ(got.error(), *c.error) << c.answer.status << " " << c.answer.body;
    }
  }
  // Nobody listening.
  const int port = vok_test::fake::refused_port();
  // Without a connection there is no HTTP status to pass on, so the client reports 503 with the
  // code "unreachable".
  auto gone =
      registry_at("http://127.0.0.1:" + std::to_string(port)).remove("t", CancelToken::never());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(),
            (RegistryError{503, "unreachable", "VOK's route directory could not be reached."}));
}

// The signed-in account as the presence sees it.
class Account final : public Credentials {
 public:
  std::optional<std::string> subject() const override {
    std::lock_guard lock(lock_);
    return subject_;
  }
  MobileResult<std::string> access_token(const CancelToken&) override {
    std::lock_guard lock(lock_);
    if (!subject_) return std::unexpected(MobileError("not signed in"));
    // The token is derived from the subject, so a request shows whose account it was sent for:
    // "alice" gives "Bearer token-of-alice".
    return "token-of-" + *subject_;
  }
  // Tells the presence nothing: a change shows only when it next asks for the subject or a token.
  // Passing nullopt signs out.
  void sign_in(std::optional<std::string> s) {
    std::lock_guard lock(lock_);
    subject_ = std::move(s);
  }

 private:
  mutable std::mutex lock_;
  std::optional<std::string> subject_;
};

// A phone listener that records what it is asked and reaches where the test says.
class Phones final : public Listener {
 public:
  void attach_host(vok_server::ServedHost) override { note("attach"); }
  void detach_host() override { note("detach"); }
  MobileResult<void> start(const std::string& route, const std::string& subject) override {
    note("start " + route + " " + subject);
    return {};
  }
  MobileResult<void> open(const std::string& route) override {
    note("open " + route);
    return {};
  }
  // Not noted in the log, so the tests can compare exact call lists however often the presence
  // asks for the reach.
  MobileResult<Reach> reach() override {
    std::lock_guard lock(lock_);
    return where;
  }
  MobileResult<void> revoke_clients() override {
    note("revoke");
    return {};
  }
  void stop() override { note("stop"); }

  // Takes the log and leaves it empty, so each read covers only the calls since the one before.
  std::vector<std::string> calls() {
    std::lock_guard lock(lock_);
    return std::exchange(calls_, {});
  }
  void move_to(Reach r) {
    std::lock_guard lock(lock_);
    where = std::move(r);
  }

 private:
  // Takes lock_ itself, so a caller must not hold it already: the mutex is not recursive.
  void note(std::string c) {
    std::lock_guard lock(lock_);
    calls_.push_back(std::move(c));
  }
  // Guards both the log and the reach.
  std::mutex lock_;
  std::vector<std::string> calls_;
  Reach where{.first = "https://10.0.0.5:8423",
              .pinned = Pinned{.urls = {"https://10.0.0.5:8423"}, .tls_key_sha256 = "K="}};
};

// The presence is declared last and so destroyed first, while the store and the directory it uses
// still exist.
struct Continuity {
  vok_test::TempDir store;
  Directory directory;
  std::shared_ptr<Account> account = std::make_shared<Account>();
  std::shared_ptr<Phones> phones = std::make_shared<Phones>();
  std::optional<Presence> presence;

  // The longest retry is four times the first: 5 s gives 20 s, and the 10 ms of the rebinding test
  // gives 40 ms. With a heartbeat interval of an hour, the beats in the logs are those the tests
  // ask for through heartbeat_once().
  explicit Continuity(std::chrono::milliseconds retry = std::chrono::milliseconds(5'000)) {
    // An empty set of variables keeps the environment of the machine running the tests out of the
    // configuration.
    auto config = VOK_MUST(presence_config(vok_os::env::Vars::of({}), directory.origin()));
    auto registry = std::make_shared<CloudRegistry>(registry_at(directory.origin()));
    presence.emplace(PresenceParts{.store = store.path(),
                                   .route_id = kRoute,
                                   .name = "Desk",
                                   .config = std::move(config),
                                   .config_error = std::nullopt,
                                   .credentials = account,
                                   .listener = phones,
                                   .registry = std::move(registry),
                                   .heartbeat_interval = std::chrono::hours(1),
                                   .retry_delay = retry,
                                   .longest_retry = retry * 4});
  }
  // Runs before any member is destroyed, so the removal request a signed-in presence sends still
  // finds the directory listening.
  ~Continuity() { presence->disconnect(); }
};

// Written as Directory::calls() gives them: method, a space, then the path.
const std::string kPut = std::string("PUT /v1/runtime-routes/") + kRoute;
const std::string kBeat = std::string("POST /v1/runtime-routes/") + kRoute + "/heartbeat";
const std::string kDelete = std::string("DELETE /v1/runtime-routes/") + kRoute;

TEST(Presence, ConnectRegistersOnceAndTheHeartbeatKeepsTheRoute) {
  Continuity c;
  EXPECT_TRUE(c.presence->connect());  // signed out: nothing
  EXPECT_TRUE(c.directory.calls().empty());
  c.account->sign_in("alice");
  ASSERT_TRUE(c.presence->connect());
  EXPECT_TRUE(std::holds_alternative<Bound>(c.presence->state()));
  EXPECT_EQ(c.phones->calls(), std::vector<std::string>{std::string("start ") + kRoute + " alice"});
  EXPECT_EQ(c.directory.calls(), std::vector<std::string>{kPut});
  EXPECT_EQ(c.directory.seen()[0].authorization, "Bearer token-of-alice");
  // Bound to the same account: nothing again.
  ASSERT_TRUE(c.presence->connect());
  EXPECT_TRUE(c.phones->calls().empty());
  EXPECT_EQ(c.directory.calls().size(), 1U);
  // Unchanged reach: a heartbeat alone; a directory that forgot the route gets it again.
  c.directory.forget();
  ASSERT_TRUE(c.presence->heartbeat_once());
  EXPECT_EQ(c.directory.calls(), std::vector<std::string>{kBeat});
  c.directory.forget();
  // This answer meets the heartbeat. The presence then registers within the same heartbeat_once()
  // call, which therefore still succeeds.
  c.directory.answer({404, R"({"error":{"code":"not_found","message":"gone"}})"});
  ASSERT_TRUE(c.presence->heartbeat_once());
  EXPECT_EQ(c.directory.calls(), (std::vector<std::string>{kBeat, kPut}));
  // New network addresses: a full registration with the new reach.
  c.directory.forget();
  // Only the address changes, the key hash stays: that alone has to turn the next heartbeat into a
  // PUT, with no POST before it.
  c.phones->move_to(
      {.first = "https://192.168.1.9:8423",
       .pinned = Pinned{.urls = {"https://192.168.1.9:8423"}, .tls_key_sha256 = "K="}});
  ASSERT_TRUE(c.presence->heartbeat_once());
  EXPECT_EQ(c.directory.calls(), std::vector<std::string>{kPut});
  EXPECT_NE(c.directory.seen()[0].body.find("192.168.1.9"), std::string::npos);
}

TEST(Presence, AnotherAccountFailsTheHeartbeatAndMaintainRebinds) {
  Continuity c(std::chrono::milliseconds(10));
  c.account->sign_in("alice");
  ASSERT_TRUE(c.presence->connect());
  (void)c.phones->calls();
  // The presence is still bound to alice and learns of the switch only in the heartbeat below.
  c.account->sign_in("bob");
  const auto beat = c.presence->heartbeat_once();
  ASSERT_FALSE(beat);
  EXPECT_EQ(beat.error().message(), "the VOK account changed; mobile continuity must rebind");
  EXPECT_EQ(c.presence->error(), "the VOK account changed; mobile continuity must rebind");
  const auto state = c.presence->state();
  ASSERT_TRUE(std::holds_alternative<Failed>(state));
  // The failed state keeps the account that was bound, not the one now signed in.
  EXPECT_EQ(std::get<Failed>(state).subject, "alice");
  // The directory refuses once; the reconnect task tries again and binds bob.
  c.directory.forget();
  c.directory.answer({503, R"({"error":{"code":"busy","message":"Try later."}})"});
  // Starts before maintain(), because the refusal is printed while the reconnect task runs.
  testing::internal::CaptureStderr();
  c.presence->maintain();
  // Ends as soon as the presence is bound, and gives up after 2000 waits of 5 ms, at least 10
  // seconds.
  for (int i = 0; i < 2000 && !std::holds_alternative<Bound>(c.presence->state()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Read before the assertion below, so that the capture is ended even if that one stops the test.
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<Bound>(c.presence->state()));
  EXPECT_EQ(std::get<Bound>(c.presence->state()).subject, "bob");
  EXPECT_NE(said.find("vok-desktop: mobile continuity: Try later.\n"), std::string::npos) << said;
  // One refused PUT and one accepted, with no DELETE for alice's binding.
  EXPECT_EQ(c.directory.calls(), (std::vector<std::string>{kPut, kPut}));
  const auto calls = c.phones->calls();
  // A lower bound, as only the first three calls are fixed: alice's phones are revoked and the
  // listener stopped before it starts for bob.
  ASSERT_GE(calls.size(), 3U);
  EXPECT_EQ(calls[0], "revoke");
  EXPECT_EQ(calls[1], "stop");
  EXPECT_EQ(calls[2], std::string("start ") + kRoute + " bob");
  EXPECT_EQ(c.presence->error(), std::nullopt);
}

TEST(Presence, DisconnectTearsDownAndReopensForLocalUse) {
  Continuity c;
  c.presence->disconnect();  // never connected: still stops, revokes, removes and reopens
  EXPECT_EQ(c.phones->calls(),
            (std::vector<std::string>{"stop", "revoke", std::string("open ") + kRoute}));
  EXPECT_TRUE(c.directory.calls().empty());  // signed out: no token, no removal
  c.account->sign_in("alice");
  ASSERT_TRUE(c.presence->connect());
  c.directory.forget();
  (void)c.phones->calls();
  // A route the directory no longer knows counts as removed, so nothing may be printed about it.
  c.directory.answer({404, R"({"error":{"code":"not_found"}})"});
  testing::internal::CaptureStderr();
  c.presence->disconnect();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(c.directory.calls(), std::vector<std::string>{kDelete});
  EXPECT_TRUE(std::holds_alternative<Idle>(c.presence->state()));
  // The same three calls as for a presence that was never connected.
  EXPECT_EQ(c.phones->calls(),
            (std::vector<std::string>{"stop", "revoke", std::string("open ") + kRoute}));
}

TEST(Presence, ARejectedConfigurationIsTheErrorAndNothingRuns) {
  vok_test::TempDir store;
  auto account = std::make_shared<Account>();
  account->sign_in("alice");
  auto made = Presence::create(
      {.store = store.path(),
       .audience = "https://api.vok.example",
       .credentials = account,
       .computer_name = std::string(100, 'm'),
       .env = vok_os::env::Vars::of({{"VOK_PUBLIC_URL", "https://p.example/path"}})});
  // Creation succeeds despite the rejected variable: made.error() would be a failure to create,
  // while made->error() is what the presence reports about itself.
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->error(),
            "VOK_PUBLIC_URL must be an exact HTTPS origin without a path, query or fragment");
  // The name of 100 characters is cut to 80.
  EXPECT_EQ(made->name(), std::string(80, 'm'));
  EXPECT_EQ(vok_test::read_file(store / "mobile-route-id"), made->route_id() + "\n");
  // Although alice is signed in, connect() reports success without trying anything, and the state
  // stays idle.
  EXPECT_TRUE(made->connect());
  EXPECT_TRUE(std::holds_alternative<Idle>(made->state()));
  EXPECT_EQ(*made->phone_qr(), nullptr);
}

}  // namespace

namespace {

TEST(Presence, AConfiguredPresenceStartsSignedOutWithNothingToDo) {
  vok_test::TempDir store;
  auto account = std::make_shared<Account>();
  // Plain HTTP is accepted here because the host is loopback; the second audience below uses it
  // with another host and is rejected.
  auto made = Presence::create({.store = store.path(),
                                .audience = "http://127.0.0.1:9",
                                .credentials = account,
                                .computer_name = std::nullopt,
                                .env = vok_os::env::Vars::of({})});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->error(), std::nullopt);
  EXPECT_EQ(made->name(), "This computer");
  EXPECT_TRUE(made->connect());  // signed out
  EXPECT_EQ(*made->phone_qr(), nullptr);
  // An audience the directory cannot be reached under is the presence's configuration error.
  auto bad = Presence::create({.store = store.path(),
                               .audience = "http://api.vok.test",
                               .credentials = account,
                               .computer_name = std::nullopt,
                               .env = vok_os::env::Vars::of({})});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->error(),
            "VOK API audience must be an exact HTTPS origin, or HTTP on loopback for development");
  // Both were created over one store, so the second takes up the route id the first saved there,
  // even with its configuration rejected.
  EXPECT_EQ(bad->route_id(), made->route_id());
}

}  // namespace
