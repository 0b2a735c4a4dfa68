// Meshy orders against a loopback stand-in of the Meshy API written from the texts (tasks,
// their list, one task's progress, the asset host, failures and rate limits), served over
// HTTPS inside a network namespace of this test where the stand-in's address counts as
// public: a submission recorded before it is sent, a rate-limited one left uncertain and then
// bound by recovery, duplicates reused or refused, and a download killed mid-transfer (the
// process, with SIGKILL) that the ledger lets the next call finish.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vok_connect/secrets/secrets.hpp"
#include "vok_core/json/value.hpp"
#include "vok_games/games.hpp"
#include "vok_games/meshy.hpp"
#include "vok_net/public_only.hpp"
#include "vok_test/serving.hpp"
#include "vok_test/temp_dir.hpp"
#include "web_netns.hpp"

namespace {

namespace fs = std::filesystem;
using Value = nlohmann::ordered_json;
// For the calls where cancellation is not under test; the look-up test makes its own token where
// it is.
const auto kNever = vok_os::sync::CancelToken::never();

// A secret store in memory.
class MemorySecrets final : public vok_connect::secrets::Secrets {
 public:
  // An absent key is a success holding an empty optional, not an error, so a caller can tell "not
  // connected" from a store that failed.
  vok_connect::ConnectResult<std::optional<std::string>> get(std::string_view key) override {
    const std::scoped_lock lock(mutex_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  vok_connect::ConnectResult<void> set(std::string_view key, std::string_view value) override {
    const std::scoped_lock lock(mutex_);
    values_[std::string(key)] = std::string(value);
    return {};
  }
  vok_connect::ConnectResult<void> remove(std::string_view key) override {
    const std::scoped_lock lock(mutex_);
    // Erasing a key that is not there does nothing and still reports success, so removal can be
    // repeated.
    values_.erase(std::string(key));
    return {};
  }

 private:
  // Guards values_. Each method holds it for its whole body and calls none of the others, so a
  // plain mutex cannot lock itself out.
  std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

// A GLB 2 container of `size` bytes: the 12-byte header, then zeros.
std::string glb(std::uint32_t size) {
  // The size must be at least 12, or the header bytes written below would fall outside the string.
  std::string out(size, '\0');
  out.replace(0, 4, "glTF");
  // Writes the version at bytes 4 to 7 and the total length at 8 to 11, both lowest byte first as
  // GLB requires. For 1 MiB, 0x00100000, the length bytes are 00 00 10 00.
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<char>((2u >> (8 * i)) & 0xff);
    out[8 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  }
  return out;
}

// The stand-in: the API on public.test and the asset host other.test, both at 203.0.113.5.
struct StandIn {
  std::string key = "msy-test-key-0123456789";
  // Counts authorised submissions, also numbers the tasks and sets the length of the task list. It
  // is atomic, like the flags below, because the server's threads and the test both touch it.
  std::atomic<int> posts{0};
  std::atomic<int> limit_next{0};  // answer the next POSTs 429
  std::atomic<bool> slow_asset{false};
  // Set by the server as soon as it begins to produce model bytes, which tells the test that a
  // transfer is really under way.
  std::atomic<bool> asset_started{false};
  std::unique_ptr<httplib::SSLServer> server;
  std::thread serving;
  // Filled in after the routes are registered. The handlers reach it through this when a request
  // comes in, so they see the bound port and not the zero.
  int port = 0;
  std::string model = glb(1 << 20);

  StandIn(const fs::path& cert, const fs::path& key_file) {
    server = std::make_unique<httplib::SSLServer>(cert.c_str(), key_file.c_str());
    auto authorised = [this](const httplib::Request& req) {
      return req.get_header_value("Authorization") == "Bearer " + key;
    };
    server->Get("/openapi/v1/balance", [=](const httplib::Request& req, httplib::Response& res) {
      if (!authorised(req)) return void(res.status = 401);
      res.set_content(R"({"balance": 250})", "application/json");
    });
    server->Post("/openapi/v2/text-to-3d", [=, this](const httplib::Request& req,
                                                     httplib::Response& res) {
      if (!authorised(req)) return void(res.status = 401);
      // Counted before the rate limit is looked at, so a submission answered 429 still takes a
      // number and appears in the task list. That models an order which may have gone through
      // although the client saw a failure, and recovery depends on it.
      ++posts;
      if (limit_next > 0) {
        --limit_next;
        res.status = 429;
        res.set_content(R"({"message": "Too many requests"})", "application/json");
        return;
      }
      res.set_content(fmt::format(R"({{"result": "task-{}"}})", posts.load()), "application/json");
    });
    // Reports success for whatever well-formed identifier is asked for, without checking that it
    // was handed out.
    server->Get(R"(/openapi/v2/text-to-3d/([A-Za-z0-9_-]+))", [=, this](const httplib::Request& req,
                                                                        httplib::Response& res) {
      if (!authorised(req)) return void(res.status = 401);
      const std::string id = req.matches[1];
      // The model's address carries the bound port, which must equal the asset port given to the
      // client in SetUp, or the client would refuse the location.
      const Value task = {
          {"id", id},
          {"status", "SUCCEEDED"},
          {"progress", 100},
          {"consumed_credits", 5},
          {"task_error", nullptr},
          {"model_urls", {{"glb", fmt::format("https://other.test:{}/models/{}.glb", port, id)}}}};
      res.set_content(task.dump(), "application/json");
    });
    server->Get("/openapi/v2/text-to-3d",
                [=, this](const httplib::Request& req, httplib::Response& res) {
                  if (!authorised(req)) return void(res.status = 401);
                  // Starting from an explicit array matters when nothing has been submitted: a
                  // default value would be sent as null instead of an empty list.
                  Value list = Value::array();
                  // The prompt is the same for every task whatever was really ordered, so a test
                  // cannot find its order by prompt. The creation times rise with the number.
                  for (int i = 1; i <= posts.load(); ++i)
                    list.push_back({{"id", fmt::format("task-{}", i)},
                                    {"type", "text-to-3d-preview"},
                                    {"status", "SUCCEEDED"},
                                    {"prompt", "a crate"},
                                    {"created_at", 1700000000 + i},
                                    {"consumed_credits", 5}});
                  res.set_content(list.dump(), "application/json");
                });
    server->Get(R"(/models/([A-Za-z0-9_-]+)\.glb)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  // The asset host is a different party from the API. If the client sent its key
                  // along, the download would fail here and the test with it.
                  if (!req.get_header_value("Authorization").empty())
                    return void(res.status = 400);  // never the key
                  // The library calls the provider again with a growing offset until the stated
                  // size is out, so each call may write less than it is asked for.
                  res.set_content_provider(
                      model.size(), "model/gltf-binary",
                      [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                        asset_started = true;
                        // The first piece goes out at once and later ones wait. 1 MiB in pieces of
                        // 64 KiB is 16 pieces, so a slow transfer takes at least 15 times 50 ms,
                        // leaving time to kill the client in between.
                        if (slow_asset && offset > 0)
                          std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        const std::size_t n = std::min<std::size_t>(length, 65536);
                        return sink.write(model.data() + offset, n);
                      });
                });
    // Answers at the API's limits: a move, a JSON text of exactly 512 KiB and one byte more,
    // an empty answer.
    server->Get("/openapi/test/moved", [](const httplib::Request&, httplib::Response& res) {
      // The move points to a route that would answer 200, so a client that followed it would show
      // up as a success.
      res.status = 301;
      res.set_header("Location", "/openapi/v1/balance");
    });
    // 524288 is 512 times 1024. The two quotes belong to the size, so the exact answer holds
    // 524286 letters.
    for (const auto& [path, size] :
         {std::pair{"/openapi/test/exact", 524288}, std::pair{"/openapi/test/over", 524289}})
      server->Get(path, [size](const httplib::Request&, httplib::Response& res) {
        res.set_content("\"" + std::string(static_cast<std::size_t>(size) - 2, 'a') + "\"",
                        "application/json");
      });
    server->Get("/openapi/test/empty",
                [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    // The address is from a range reserved for documentation, so binding it relies on the network
    // namespace having been entered first. The system picks a free port.
    port = server->bind_to_any_port("203.0.113.5");
    // Listening blocks until the server is stopped, hence the thread. It starts last, when the
    // routes and the port are in place.
    serving = std::thread([this] { server->listen_after_bind(); });
  }
  ~StandIn() {
    // Stopping has to come before the join, because the thread ends just when listening does; the
    // other way round the join would wait for good.
    vok_test::stop_serving(*server);
    serving.join();
  }
};

// The namespace, certificate, server and store folder are shared by the whole suite, while the
// secrets and the Games object are new for each test. So each test connects its key again, and
// orders from earlier tests stay in the ledger: new tests need request names of their own.
class MeshyStandIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An empty optional means the namespace was entered; otherwise it holds the reason. The early
    // return then leaves the server unmade, and SetUp reports the reason for each test.
    entered_ = vok_net::nettest::enter_public_namespace();
    if (entered_) return;
    tmp_ = new vok_test::TempDir();
    cert_ = tmp_->path() / "cert.pem";
    const auto key = tmp_->path() / "key.pem";
    // One certificate names both hosts because one server plays both. It is self-signed, so the
    // same file serves as the authority the client is told to trust.
    const std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=public.test -addext subjectAltName=DNS:public.test,DNS:other.test -keyout {} "
        "-out {} 2>/dev/null",
        key.string(), cert_.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    stand_in_ = new StandIn(cert_, key);
  }
  static void TearDownTestSuite() {
    // The server goes first, which joins its thread, and then the folder with its certificate.
    // Both pointers are null after a failed start, and deleting null does nothing.
    delete stand_in_;
    delete tmp_;
  }
  void SetUp() override {
    ASSERT_FALSE(entered_) << *entered_;
    fs::create_directories(project());
    vok_games::MeshyPlaces places{.api = fmt::format("https://public.test:{}", stand_in_->port),
                                  .asset_host = "other.test",
                                  .asset_port = static_cast<std::uint16_t>(stand_in_->port),
                                  .ca_file = cert_.string(),
                                  .pinned = {}};
    games_ = vok_games::Games::create(tmp_->path() / "store", secrets_, {}, places);
    fs::create_directories(games_->root());  // as the start does
  }
  fs::path project() const { return tmp_->path() / "project"; }
  vok_games::Result<vok_tools::ActionOutput> run(std::string_view action, const Value& input) {
    return games_->meshy().run(action, input, project(), kNever);
  }
  // Returns the first folder found under the ledger's root. That is enough while the fixture works
  // with a single project; with a second one the choice would depend on directory order.
  fs::path ledger() const {
    for (const auto& e : fs::directory_iterator(tmp_->path() / "store" / "games-v1" / "meshy"))
      return e.path();
    return {};
  }

  static inline std::optional<std::string> entered_;
  // Plain pointers, so that the suite's teardown decides when the folder and server go, and not
  // the destruction of statics at exit.
  static inline vok_test::TempDir* tmp_ = nullptr;
  static inline fs::path cert_;
  static inline StandIn* stand_in_ = nullptr;
  std::shared_ptr<MemorySecrets> secrets_ = std::make_shared<MemorySecrets>();
  std::shared_ptr<vok_games::Games> games_;
};

TEST_F(MeshyStandIn, AnOrderKilledMidDownloadIsFinishedFromTheLedger) {
  // Without a key nothing is recorded.
  const Value submit = {
      {"request", "crate"},
      {"operation", "preview"},
      {"payload", {{"prompt", "a crate"}, {"ai_model", "meshy-6-lite"}, {"mode", "refine"}}}};
  // The refused order must leave no trace: the same request name is submitted again below and has
  // to come back as new, with the first task number.
  EXPECT_EQ(run("meshy.submit", submit).error().message(),
            "Connect Meshy in Settings > Game development before generating assets");
  EXPECT_EQ(games_->meshy().connect("short", kNever).error().message(), "Enter a Meshy API key");
  auto connected = games_->meshy().connect(stand_in_->key, kNever);
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(*connected, (Value{{"connected", true}}));

  auto first = run("meshy.submit", submit);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first->output, (Value{{"request", "crate"}, {"task", "task-1"}, {"reused", false}}));
  const Value record = Value::parse(vok_test::read_file(ledger() / "crate.json"));
  EXPECT_EQ(record["payload"]["mode"], "preview");  // sent and recorded as the operation's mode
  auto again = run("meshy.submit", submit);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again->output)["reused"], true);
  EXPECT_EQ(stand_in_->posts.load(), 1);
  Value other = submit;
  other["payload"]["prompt"] = "a barrel";
  EXPECT_EQ(run("meshy.submit", other).error().message(),
            "This request name already has different parameters. Use a new name for the revision");

  // The download, killed while the model streams: the child process dies with SIGKILL.
  stand_in_->slow_asset = true;
  // Cleared so that the wait below reacts to this transfer and not to an earlier one.
  stand_in_->asset_started = false;
  // The child gets a copy of the client but none of the server's threads. It therefore downloads
  // over the network from the parent, which goes on serving after the child is dead.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)games_->meshy().run("meshy.download", {{"request", "crate"}}, project(), kNever);
    ::_exit(0);
  }
  // The flag can be polled here because the server runs in this process. The wait gives up after
  // about five seconds.
  for (int i = 0; i < 500 && !stand_in_->asset_started; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(stand_in_->asset_started);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Shows that the kill landed during the transfer: a child that had finished would have left
  // through _exit with status 0.
  ASSERT_TRUE(WIFSIGNALED(status));
  stand_in_->slow_asset = false;
  EXPECT_EQ(Value::parse(vok_test::read_file(ledger() / "crate.json"))["task"], "task-1");
  std::error_code ec;
  // The killed transfer may leave an assets folder, but nothing in it, so no half-written model
  // can be taken for a finished one. The order of the checks keeps a folder that was never made
  // from counting as a failure.
  EXPECT_FALSE(fs::exists(project() / "assets", ec) && !fs::is_empty(project() / "assets", ec));

  // No new order is placed: the request name leads through the ledger to the task recorded before
  // the kill.
  auto downloaded = run("meshy.download", {{"request", "crate"}});
  ASSERT_TRUE(downloaded) << downloaded.error().message();
  const std::string path = (*downloaded->output)["path"];
  // The path in the answer is relative to the project. The whole model is compared, so a transfer
  // wrongly resumed or cut short would show.
  EXPECT_EQ(vok_test::read_file(project() / path), stand_in_->model);
  const Value source =
      Value::parse(vok_test::read_file((project() / path).parent_path() / "source.json"));
  EXPECT_EQ(source["task"], "task-1");
  EXPECT_EQ(source["consumed_credits"], 5);
}

TEST_F(MeshyStandIn, AnotherKeyOrderIsTheSameRequestAndOnePointZeroIsNotOne) {
  ASSERT_TRUE(games_->meshy().connect(stand_in_->key, kNever));
  // The counter is shared with the other tests, so this one measures the difference instead of a
  // total.
  const int before = stand_in_->posts.load();
  const Value first = {{"request", "lamp"},
                       {"operation", "preview"},
                       {"payload", {{"prompt", "a lamp"}, {"seed", 1}, {"ai_model", "meshy-6"}}}};
  auto made = run("meshy.submit", first);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ((*made->output)["reused"], false);
  // The same values in another order, the mode added where the operation puts it: reused.
  const Value reordered = {
      {"operation", "preview"},
      {"payload",
       {{"mode", "preview"}, {"ai_model", "meshy-6"}, {"seed", 1}, {"prompt", "a lamp"}}},
      {"request", "lamp"}};
  // Objects of this JSON type compare unequal when their keys are in another order, so the
  // ledger's comparison cannot be the plain one on the values as they arrive.
  auto again = run("meshy.submit", reordered);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again->output,
            (Value{{"request", "lamp"}, {"task", (*made->output)["task"]}, {"reused", true}}));
  EXPECT_EQ(stand_in_->posts.load(), before + 1);
  // 1.0 is not 1, nor a nested object with another value.
  for (const Value& payload :
       {Value{{"prompt", "a lamp"}, {"seed", 1.0}, {"ai_model", "meshy-6"}},
        Value{{"prompt", "a lamp"}, {"seed", 1}, {"ai_model", "meshy-6"}, {"extra", nullptr}}}) {
    // The JSON library itself treats 1 and 1.0 as equal numbers, so telling them apart takes a
    // stricter comparison. The second payload shows that a key holding null is not the same as no
    // key.
    Value other = first;
    other["payload"] = payload;
    EXPECT_EQ(run("meshy.submit", other).error().message(),
              "This request name already has different parameters. Use a new name for the "
              "revision")
        << payload.dump();
  }
  EXPECT_EQ(stand_in_->posts.load(), before + 1);
}

TEST_F(MeshyStandIn, ARateLimitedSubmissionStaysUncertainUntilRecovered) {
  ASSERT_TRUE(games_->meshy().connect(stand_in_->key, kNever));
  // Limits a single POST; the handler counts it down, so a second submission would be accepted if
  // the client sent one.
  stand_in_->limit_next = 1;
  const Value submit = {
      {"request", "barrel"}, {"operation", "preview"}, {"payload", {{"prompt", "a barrel"}}}};
  EXPECT_EQ(run("meshy.submit", submit).error().message(),
            "Meshy request failed (HTTP 429). Check the connection, credits and request");
  // The record was written before the request went out and has no task yet. That null is what
  // makes later calls treat the order as uncertain.
  EXPECT_TRUE(Value::parse(vok_test::read_file(ledger() / "barrel.json"))["task"].is_null());
  EXPECT_TRUE(run("meshy.submit", submit)
                  .error()
                  .message()
                  .starts_with("This request may already have been submitted. Check the Meshy "
                               "account task history"));
  EXPECT_EQ(run("meshy.status", {{"request", "barrel"}}).error().message(),
            "Submission is uncertain. Check Meshy account history");
  // Asking under refine still brings back tasks whose type is the preview one, so the list can be
  // used for an order made with the other operation.
  auto tasks = run("meshy.tasks", {{"operation", "refine"}});
  ASSERT_TRUE(tasks) << tasks.error().message();
  ASSERT_FALSE((*tasks->output)["tasks"].empty());
  // There is at least one entry because the rate-limited submission was counted too.
  const std::string chosen = (*tasks->output)["tasks"].back()["task"];
  // The malformed identifier is turned down without binding anything, which the successful
  // recovery right after depends on.
  EXPECT_EQ(run("meshy.recover", {{"request", "barrel"}, {"task", "a/b"}}).error().message(),
            "Meshy returned an invalid task identifier");
  auto recovered = run("meshy.recover", {{"request", "barrel"}, {"task", chosen}});
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ((*recovered->output)["recovered"], true);
  auto status = run("meshy.status", {{"request", "barrel"}});
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ((*status->output)["status"], "SUCCEEDED");
  // Once bound, an order cannot be bound again, not even to the same task.
  EXPECT_EQ(run("meshy.recover", {{"request", "barrel"}, {"task", chosen}}).error().message(),
            "This request already has a task. Use meshy.status");
}

TEST_F(MeshyStandIn, OnlyTheAssetHostOnItsPortIsDownloadedFrom) {
  vok_games::meshy::Http http({.api = "https://public.test",
                               .asset_host = "other.test",
                               .asset_port = 443,
                               .ca_file = "",
                               .pinned = {}});
  // One address for each part of the rule: wrong port, wrong scheme, user information, a host that
  // merely ends in the right name, and the API's own host.
  for (const char* bad :
       {"https://other.test:8443/m.glb", "http://other.test/m.glb", "https://u@other.test/m.glb",
        "https://evilother.test/m.glb", "https://public.test/m.glb"})
    EXPECT_EQ(http.asset_url(bad).error().message(), "Meshy returned an unsupported asset location")
        << bad;
  EXPECT_TRUE(http.asset_url("https://other.test:443/m.glb?x=1"));
  // Here the name passes the host rule, since it is the configured asset host. The refusal comes
  // from the address it resolves to.
  vok_games::meshy::Http to_loopback({.api = "https://public.test",
                                      .asset_host = "loopback.test",
                                      .asset_port = 443,
                                      .ca_file = "",
                                      .pinned = {}});
  EXPECT_EQ(to_loopback.asset("https://loopback.test/m.glb", kNever).error().message(),
            "Meshy asset host did not resolve to a public address");
}

// The API's answers: a move is not followed, 512 KiB is read and a byte more is refused, an
// empty answer is no JSON.
TEST_F(MeshyStandIn, TheApiAnswerIsCappedAndAMoveIsNotFollowed) {
  vok_games::meshy::Http http({.api = fmt::format("https://public.test:{}", stand_in_->port),
                               .asset_host = "other.test",
                               .asset_port = static_cast<std::uint16_t>(stand_in_->port),
                               .ca_file = cert_.string(),
                               .pinned = {}});
  auto moved = http.api(stand_in_->key, "test/moved", std::nullopt, kNever);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(),
            "Meshy request failed (HTTP 301). Check the connection, credits and request");
  auto exact = http.api(stand_in_->key, "test/exact", std::nullopt, kNever);
  ASSERT_TRUE(exact) << exact.error().message();
  // Parsing removes the two quotes, so 524288 bytes on the wire become 524286 characters.
  EXPECT_EQ(exact->get<std::string>().size(), 524286u);
  auto over = http.api(stand_in_->key, "test/over", std::nullopt, kNever);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Meshy response exceeds its size limit");
  auto empty = http.api(stand_in_->key, "test/empty", std::nullopt, kNever);
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message().find("parse"), std::string::npos) << empty.error().message();
}

// The asset host's name look-up: every address public, within its time limit, cancellable.
TEST(MeshyLookup, TheAssetHostIsLookedUpWithinItsLimitAndCanBeCancelled) {
  const vok_games::MeshyPlaces places{.api = "https://public.test",
                                      .asset_host = "other.test",
                                      .asset_port = 443,
                                      .ca_file = "",
                                      .pinned = {}};
  // A resolver that never answers: it waits until its token is cancelled.
  std::atomic<int> asked{0};
  const vok_net::Lookup stuck = [&](std::string_view host, std::uint16_t port,
                                    const vok_os::sync::CancelToken& cancel)
      -> vok_net::PublicOnlyResult<std::vector<vok_net::IpAddress>> {
    EXPECT_EQ(host, "other.test");
    EXPECT_EQ(port, 443);
    ++asked;
    (void)cancel.sleep_for(std::chrono::hours(1));
    return std::unexpected(vok_net::PublicOnlyError::cancelled());
  };
  // The resolver would sleep for an hour, so this returns in time only if the 20 ms limit cancels
  // the token the resolver was handed. The resolver reports a cancellation, which has to be
  // translated into a timeout because the caller cancelled nothing.
  vok_games::meshy::Http slow(places, stuck, std::chrono::milliseconds(20));
  EXPECT_EQ(slow.asset("https://other.test/m.glb", kNever).error().message(),
            "Meshy asset host lookup timed out");
  vok_os::sync::CancelToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(vok_games::meshy::Http(places, stuck)
                .asset("https://other.test/m.glb", cancelled)
                .error()
                .message(),
            "lookup cancelled");
  // Both calls reached the resolver, including the one whose token was cancelled beforehand; that
  // cancellation has to travel through the token it receives.
  EXPECT_EQ(asked.load(), 2);

  // Builds a resolver with a fixed answer. The list is captured by value because the resolver is
  // used after this call has returned.
  const auto answering = [](std::vector<std::string> addresses) {
    return [addresses](std::string_view, std::uint16_t, const vok_os::sync::CancelToken&)
               -> vok_net::PublicOnlyResult<std::vector<vok_net::IpAddress>> {
      std::vector<vok_net::IpAddress> out;
      for (const auto& a : addresses) out.push_back(*vok_net::IpAddress::parse(a));
      return out;
    };
  };
  for (const auto& addresses :
       std::vector<std::vector<std::string>>{{"203.0.113.5", "10.0.0.1"}, {"::ffff:10.0.0.1"}, {}})
    EXPECT_EQ(vok_games::meshy::Http(places, answering(addresses))
                  .asset("https://other.test/m.glb", kNever)
                  .error()
                  .message(),
              "Meshy asset host did not resolve to a public address");
  const vok_net::Lookup failing = [](std::string_view, std::uint16_t,
                                     const vok_os::sync::CancelToken&)
      -> vok_net::PublicOnlyResult<std::vector<vok_net::IpAddress>> {
    // A failed look-up keeps its own text, so a name that does not exist is not reported as a
    // non-public address.
    return std::unexpected(vok_net::PublicOnlyError::lookup_failed("Name or service not known"));
  };
  EXPECT_EQ(vok_games::meshy::Http(places, failing)
                .asset("https://other.test/m.glb", kNever)
                .error()
                .message(),
            "Name or service not known");
}

}  // namespace
