// A project Terminal opened on another computer: the project copied there first, the copy
// named by the place's "copy_state", the Terminal opened in the copy through the place's own
// route, and typed into and read from here through this runtime's route; each answer of the
// place that names something else refused, and a place that is missing, silent or too old
// refused before anything is copied.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "host_fixture.hpp"
#include "linked_hosts.hpp"
#include "vok_host/copy/records.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_host::testing::place_terminal_e2e {
namespace {

namespace fs = std::filesystem;
namespace links = vok_interact::links;

// Two hosts stand in for two computers: `there`, served as "box", and `here`, whose one followed
// link is a `Seen` wrapped round the real link to it. Opening goes through `project_terminal_open`
// on `here`, and the calls it makes to the place pass through `Seen::call`, where a test may alter
// the answer. What a test sets on `Seen` stays until it is set again, so each step puts the real
// behaviour back before the next. One test drives a real Terminal with unchanged answers, the
// other spoils one thing at a time and compares the refusal.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// The followed place seen through a link whose state, Terminal offer and answers a test may
// change; everything else is the real link's.
class Seen final : public links::Link {
 public:
  using Rewrite = std::function<void(std::string_view method, Json& answer)>;
  explicit Seen(std::shared_ptr<const links::Link> real) : real_(std::move(real)) {}
  std::string id() const override { return real_->id(); }
  links::State state() const override {
    std::lock_guard lock(mutex_);
    // An override wins, and nullopt gives the real link's state again.
    return state_.value_or(real_->state());
  }
  vok_interact::Result<std::vector<vok_interact::attention::Item>> items() const override {
    return real_->items();
  }
  vok_interact::Result<Json> call(std::string_view method, Json params) const override {
    // The real place has acted before its answer is changed, so a rewrite alters what `here` is
    // told, not what happened there. The call runs before the lock is taken, so a slow answer does
    // not block the setters.
    auto answer = real_->call(method, std::move(params));
    std::lock_guard lock(mutex_);
    // A failed call passes unchanged. The rewrite runs under the mutex, which is not recursive, so
    // it must not call back into this object's setters.
    if (answer && rewrite_) rewrite_(method, *answer);
    return answer;
  }
  std::optional<std::string> runtime() const override { return real_->runtime(); }
  bool project_terminal() const override {
    std::lock_guard lock(mutex_);
    // A test can withdraw the offer but not invent one the real link does not make.
    return terminals_ && real_->project_terminal();
  }
  std::optional<links::Endpoint> endpoint() const override { return real_->endpoint(); }

  void rewrite(Rewrite r) {
    std::lock_guard lock(mutex_);
    rewrite_ = std::move(r);
  }
  void set_state(std::optional<links::State> s) {
    std::lock_guard lock(mutex_);
    state_ = s;
  }
  void offer_terminals(bool on) {
    std::lock_guard lock(mutex_);
    terminals_ = on;
  }

 private:
  std::shared_ptr<const links::Link> real_;
  mutable std::mutex mutex_;
  Rewrite rewrite_;
  std::optional<links::State> state_;
  bool terminals_ = true;
};

// The order of the members matters: `server` needs `there` and `followed`, and `seen` looks up the
// "box" link that must be in `followed` by then.
struct TwoComputers {
  std::shared_ptr<links::Links> followed = std::make_shared<links::Links>();
  HostFixture there{{}};
  std::optional<vok_server::serve::ClientServer> server{serve_as_box(there, *followed, kToken)};
  std::shared_ptr<Seen> seen = std::make_shared<Seen>(*followed->get("box"));
  // The callback reads `seen` through `this`, so `seen` is declared above and set before this host
  // is built.
  HostFixture here{{}, {}, {}, true, [this](vok_interact::interaction::Interaction& ix) {
                     ix.window().links = std::make_shared<const links::Links>(
                         std::vector<std::shared_ptr<const links::Link>>{seen});
                   }};
  vok_test::TempDir dir;
  vok_core::Project project = vok_core::Project::create("Site", "");

  TwoComputers() {
    const fs::path folder = dir.path() / "site";
    fs::create_directories(folder);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // mode is set and before any copy. The chmod makes the mode 0644 whatever the umask is.
    std::ofstream(folder / "notes.md") << "# Notes\n";
    ::chmod((folder / "notes.md").c_str(), 0644);
    // `canonical` needs an existing path, hence after the folder is created; it also resolves
    // links in the temporary path.
    project.workspace = fs::canonical(folder).string();
    EXPECT_TRUE(here.x().engine->store()->projects().put(project));
  }
  // This body runs before any member is destroyed, so the links are dropped from `followed` while
  // the server and both hosts still stand.
  ~TwoComputers() { followed->set({}); }

  vok_interact::Result<Json> open(std::string_view place) {
    auto r = call_host(
        *here.host, "project_terminal_open",
        Json{{"project", project.id.str()}, {"place", place}, {"cols", 80}, {"rows", 24}});
    // Only the top message is kept, not the chain, and the refusals are compared with it exactly.
    if (!r) return std::unexpected(vok_interact::InteractError(r.error().message()));
    return std::move(*r);
  }
  std::string error_of(std::string_view place) {
    auto r = open(place);
    // An unexpected success comes back as text too, so a failed comparison shows what was opened.
    return r ? "opened: " + r->dump() : r.error().message();
  }
};

TEST(PlaceTerminal, OpensInTheCopyThereAndIsDrivenFromHere) {
  TwoComputers t;
  auto opened = t.open("box");
  ASSERT_TRUE(opened) << opened.error().message();
  const std::string runtime = vok_interact::held::runtime_id(*t.there.x().engine);
  // The copy is looked up in the store of `there` by its origin, which is made from the engine and
  // project of `here`.
  auto copy = vok_host::copy::copy_of(*t.there.x().engine,
                                      vok_host::copy::origin(*t.here.x().engine, t.project));
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_TRUE(fs::exists(copy->folder / "notes.md"));
  EXPECT_EQ((*opened)["place"], "box");
  // The answer names the project of `here`, while its `ref` points at the copy's own id and the
  // runtime there.
  EXPECT_EQ((*opened)["project"], (Json{{"id", t.project.id.str()}, {"name", "Site"}}));
  const Json ref = (*opened)["ref"];
  EXPECT_EQ(ref["location"]["runtime"], runtime);
  EXPECT_EQ(ref["location"]["project"], copy->project.id.str());
  EXPECT_EQ(fs::path((*opened)["cwd"].get<std::string>()), copy->folder);

  // Typed and read here, run there.
  const auto op = [&](std::string_view kind, Json input) {
    // The request goes to `here`; only the `ref` says that the Terminal is elsewhere.
    return call_host(*t.here.host, "resource",
                     Json{{"ref", ref}, {"operation", {{"kind", kind}, {"input", input}}}});
  };
  // The shell must work out 6*7 to print "there-42". The echoed command line holds
  // "there-$((6*7))", so finding the marker proves that the command ran.
  const auto wrote = op("terminal_write", {{"data", "echo there-$((6*7))\n"}, {"sequence", 1}});
  ASSERT_TRUE(wrote) << wrote.error().chain();
  std::string text;
  // At most 300 reads with 50 ms between them, about 15 seconds of waiting. Each read replaces
  // `text`, so the marker must be whole within one read.
  for (int i = 0; i < 300 && text.find("there-42") == std::string::npos; ++i) {
    auto read = op("terminal_read", {{"generation", (*opened)["generation"]}});
    ASSERT_TRUE(read) << read.error().chain();
    text = (*read)["data"].get<std::string>();
    if (text.find("there-42") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(text.find("there-42"), std::string::npos) << text;
  ASSERT_TRUE(op("terminal_close", Json::object()));
}

// What the place answers must name what was asked for; a place that cannot be used is refused
// before anything is copied.
TEST(PlaceTerminal, TheRefusals) {
  TwoComputers t;
  const auto ref_answer = [](std::function<void(Json & ref)> change) {
    // `change` is captured by copy because the parameter is gone once the lambda is returned.
    return [change](std::string_view method, Json& answer) {
      if (method == "project_resource_open" && answer.contains("ref")) change(answer["ref"]);
    };
  };
  struct Row {
    std::string name;
    Seen::Rewrite rewrite;
    std::string expected;
  };
  // Each row spoils one answer or one field of the `ref`, so the expected message shows which
  // check refused it.
  const std::vector<Row> rows = {
      {"a file the place refused",
       [](std::string_view method, Json& answer) {
         if (method == "copy_put" && answer.contains("applied"))
           answer["applied"]["refused"] = Json::array({Json::array({"notes.md", "no room"})});
       },
       "some project files could not be copied"},
      {"no copy named",
       [](std::string_view method, Json& answer) {
         if (method == "copy_state") answer.erase("project");
       },
       "box did not identify the project copy"},
      {"another runtime", ref_answer([](Json& r) { r["location"]["runtime"] = "elsewhere"; }),
       "box returned another runtime"},
      {"another project", ref_answer([](Json& r) { r["location"]["project"] = "p-other"; }),
       "box returned another project"},
      {"another resource", ref_answer([](Json& r) { r["kind"] = "file"; }),
       "box returned another resource"},
      {"another route", ref_answer([](Json& r) { r["authority"]["route"] = "r-other"; }),
       "box returned another route"},
  };
  // The rows share one fixture, so a later row meets whatever the earlier opens left on `there`.
  for (const Row& row : rows) {
    t.seen->rewrite(row.rewrite);
    EXPECT_EQ(t.error_of("box"), row.expected) << row.name;
  }
  // An empty function turns rewriting off, so the refusals below come from the name, the state or
  // the offer alone.
  t.seen->rewrite({});
  EXPECT_EQ(t.error_of("nowhere"), "nowhere is not set up here");
  t.seen->set_state(links::State::Down);
  EXPECT_EQ(t.error_of("box"), "box is not answering");
  // The real state returns first; otherwise the place would still count as down when the missing
  // offer is tested.
  t.seen->set_state(std::nullopt);
  t.seen->offer_terminals(false);
  EXPECT_EQ(t.error_of("box"), "update VOK on box");
  t.seen->offer_terminals(true);
  // With everything restored the same project opens, so the refusals before it left nothing that
  // blocks a later open.
  EXPECT_TRUE(t.open("box"));
}

}  // namespace
}  // namespace vok_host::testing::place_terminal_e2e
