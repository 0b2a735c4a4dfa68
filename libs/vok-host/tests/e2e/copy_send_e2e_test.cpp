// Sending a project copy: to another host served on loopback and followed through its link
// (the first copy whole, then only what changed here alone, what both sides changed kept
// back, deletions, a copy up to date, a big first copy asked), and the delivery of a stream in
// parts to a place whose answers the test writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "../../src/copy/send.hpp"
#include "client.hpp"
#include "host_fixture.hpp"
#include "linked_hosts.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_host/copy/records.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_net/base64.hpp"
#include "vok_server/serve/listener.hpp"
#include "vok_server/serve/server.hpp"
#include "vok_store/store.hpp"

namespace vok_host::testing::copy_send_e2e {
namespace {

namespace fs = std::filesystem;
namespace copy = vok_host::copy;
namespace links = vok_interact::links;
using vok_os::sync::CancelToken;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// The mode is set by hand because a manifest entry records it, and the umask would otherwise
// decide it. The temporary stream closes at the end of its statement, so the text is on disk
// before the chmod.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), 0644);
}

// A file that cannot be opened reads as an empty string, so comparing two missing files would
// succeed.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A project of `f` whose folder is `folder`.
vok_core::Project project_in(HostFixture& f, const fs::path& folder) {
  auto project = vok_core::Project::create("Site", "");
  // The folder has to exist before fs::canonical, which throws on a missing path.
  fs::create_directories(folder);
  project.workspace = fs::canonical(folder).string();
  EXPECT_TRUE(f.x().engine->store()->projects().put(project));
  return project;
}

std::vector<std::string> uploads(HostFixture& f) {
  std::vector<std::string> out;
  // With the error code, a missing uploads folder gives an empty list instead of an exception, so
  // "no stream left behind" also holds where none was ever written.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(f.x().engine->store()->root() / "uploads", ec))
    out.push_back(e.path().filename().string());
  return out;
}

// Two runtimes: `there` served on loopback, `here` following it as "box".
struct TwoRuntimes {
  // Declared before `here`, whose setup lambda reads it while the members are being initialised.
  // Both sides share this one set, so a link added later is seen by the host already open.
  std::shared_ptr<links::Links> followed = std::make_shared<links::Links>();
  HostFixture there{{}};
  HostFixture here{{}, {}, {}, true, [this](vok_interact::interaction::Interaction& ix) {
                     ix.window().links = followed;
                   }};
  // Filled in the constructor body, once both hosts stand. As the last member it is destroyed
  // first, before the host it serves.
  std::optional<vok_server::serve::ClientServer> server;

  TwoRuntimes() { server.emplace(serve_as_box(there, *followed, kToken)); }
  // The body runs before any member is destroyed, so the links are dropped while the server is
  // still up.
  ~TwoRuntimes() { followed->set({}); }

  // With `big` left false, a first copy that is too large comes back as an `ask` instead of being
  // sent.
  Result<Json> send(const vok_core::Project& project, bool big = false) {
    CancelToken cancel;
    return copying::copy_send(here.x(), "box", project, big, cancel);
  }
  // Where `there` holds the copy of `project`.
  fs::path held(const vok_core::Project& project) {
    // The lookup uses the origin object `here` would send, so it finds the same project and folder
    // as the transfer. It makes them if there are none yet, so calling this is not a pure read.
    auto h = copy::copy_of(*there.x().engine, copy::origin(*here.x().engine, project));
    EXPECT_TRUE(h) << h.error().message();
    return h ? h->folder : fs::path();
  }
};

TEST(CopySend, TheFirstCopyIsWholeAndLaterOnesOnlyWhatChangedHere) {
  TwoRuntimes r;
  vok_test::TempDir dir;
  const fs::path folder = dir.path() / "site";
  write(folder / "index.html", "<p>hi</p>");
  write(folder / "both.txt", "one");
  write(folder / "gone.txt", "soon gone");
  // The explicit length of 11 keeps the NUL and the two bytes after it; built from the literal
  // alone, the string would end after 8 bytes.
  write(folder / "img/logo.bin", std::string("\x89PNG\r\n\x1a\n\0\1\2", 11));
  fs::create_symlink("index.html", folder / "home.html");
  const auto project = project_in(r.here, folder);

  auto first = r.send(project);
  ASSERT_TRUE(first) << first.error().message();
  // Five counts the four regular files and the symlink; the folder `img` is not counted.
  EXPECT_EQ(*first, (Json{{"sent", 5}, {"kept_back", Json::array()}, {"refused", Json::array()}}));
  const fs::path there = r.held(project);
  EXPECT_EQ(read(there / "img/logo.bin"), read(folder / "img/logo.bin"));
  // Compares the link's target, so a copy that followed the link and wrote a plain file would fail
  // here.
  EXPECT_EQ(fs::read_symlink(there / "home.html"), "index.html");
  EXPECT_EQ(uploads(r.here), std::vector<std::string>{});

  // Up to date: nothing is packed.
  auto again = r.send(project);
  ASSERT_TRUE(again) << again.error().message();
  // The answer of a copy up to date has no `refused` list, unlike the one above; the comparison is
  // exact, so an extra key would fail.
  EXPECT_EQ(*again, (Json{{"sent", 0}, {"kept_back", Json::array()}}));
  EXPECT_EQ(uploads(r.here), std::vector<std::string>{});

  // Changed here alone goes; changed on both sides stays for the person; changed there alone
  // stays there; deleted here is deleted there.
  write(folder / "index.html", "<p>hello</p>");
  write(folder / "both.txt", "one, here");
  write(there / "both.txt", "one, there");
  write(there / "theirs.txt", "made there");
  fs::remove(folder / "gone.txt");
  const auto key = copy::copy_key(r.here.x().followed_links(), "box", project.id.str());
  ASSERT_TRUE(key);
  // The sender's manifest is taken before the second transfer, to tell afterwards which entries it
  // moved on.
  const auto before = copy::Manifest::load(*r.here.x().engine->store(), *key);
  ASSERT_TRUE(before);
  auto later = r.send(project);
  ASSERT_TRUE(later) << later.error().message();
  // A deletion counts as sent: index.html and gone.txt make two. theirs.txt, changed there alone,
  // is not reported at all.
  EXPECT_EQ(*later, (Json{{"sent", 2}, {"kept_back", {"both.txt"}}, {"refused", Json::array()}}));
  EXPECT_EQ(read(there / "index.html"), "<p>hello</p>");
  EXPECT_EQ(read(there / "both.txt"), "one, there");
  EXPECT_EQ(read(there / "theirs.txt"), "made there");
  EXPECT_FALSE(fs::exists(there / "gone.txt"));
  const auto after = copy::Manifest::load(*r.here.x().engine->store(), *key);
  ASSERT_TRUE(after);
  // A file kept back keeps its old entry. Recording either side's new text would make the two
  // sides look agreed, though their contents differ.
  EXPECT_EQ(after->entries.at("both.txt"), before->entries.at("both.txt"));
  EXPECT_FALSE(after->entries.contains("gone.txt"));
  // "<p>hello</p>" is 3 + 5 + 4 = 12 bytes, against 9 for the first text, so the entry is the new
  // one.
  EXPECT_EQ(after->entries.at("index.html").size, 12U);
  auto state = call_host(*r.there.host, "copy_state", copy::origin(*r.here.x().engine, project));
  ASSERT_TRUE(state);
  // The first copy raised the epoch from 0 to 1 and this one to 2; the send that was up to date in
  // between raised nothing.
  EXPECT_EQ((*state)["epoch"], 2);
}

TEST(CopySend, ABigFirstCopyIsAskedFirst) {
  TwoRuntimes r;
  vok_test::TempDir dir;
  const fs::path folder = dir.path() / "big";
  write(folder / "small.txt", "x");
  {
    // A sparse file: its size counts, its bytes are never read.
    std::ofstream big(folder / "disk.img", std::ios::binary);
    // Seeking to one byte before the end and writing one byte gives a size of exactly 524,288,000.
    big.seekp(524'288'000 - 1);
    big.put('\0');
  }
  const auto project = project_in(r.here, folder);
  auto asked = r.send(project);
  ASSERT_TRUE(asked) << asked.error().message();
  // The sum covers both files: 524,288,000 + 1 for small.txt.
  EXPECT_EQ(*asked, (Json{{"ask", {{"bytes", 524'288'001}, {"files", 2}}}}));
  EXPECT_EQ(uploads(r.here), std::vector<std::string>{});
  // Nothing was recorded: the place still has no copy.
  auto state = call_host(*r.there.host, "copy_state", copy::origin(*r.here.x().engine, project));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["first"], true);
}

TEST(CopySend, AFileDeletedOnBothSidesIsAgreedNotKeptBack) {
  TwoRuntimes r;
  vok_test::TempDir dir;
  const fs::path folder = dir.path() / "site";
  write(folder / "a.txt", "alpha");
  write(folder / "gone.txt", "soon gone");
  const auto project = project_in(r.here, folder);
  ASSERT_TRUE(r.send(project));
  const fs::path there = r.held(project);
  fs::remove(there / "gone.txt");
  fs::remove(folder / "gone.txt");
  auto sent = r.send(project);
  ASSERT_TRUE(sent) << sent.error().message();
  // Nothing counts as sent, yet `refused` is present, so this is not the short answer of a copy up
  // to date. That one comes only from the next send, when both manifests have dropped the file.
  EXPECT_EQ(*sent, (Json{{"sent", 0}, {"kept_back", Json::array()}, {"refused", Json::array()}}));
  // Neither side lists it any more.
  auto state = call_host(*r.there.host, "copy_state", copy::origin(*r.here.x().engine, project));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["changes"]["deleted"], Json::array());
  auto again = r.send(project);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Json{{"sent", 0}, {"kept_back", Json::array()}}));
}

// A place whose answers to "copy_put" the test writes; it keeps what it was sent.
class ScriptedPlace final : public links::Link {
 public:
  using Answer = std::function<Json(const Json& params)>;
  explicit ScriptedPlace(Answer answer) : answer_(std::move(answer)) {}
  std::string id() const override { return "lab"; }
  links::State state() const override { return links::State::Ok; }
  vok_interact::Result<std::vector<vok_interact::attention::Item>> items() const override {
    return std::vector<vok_interact::attention::Item>{};
  }
  // Each call is recorded before it is answered, whatever its method. The mutex is held while the
  // answer is made, so an answer must not call back into this link.
  vok_interact::Result<Json> call(std::string_view method, Json params) const override {
    std::lock_guard lock(mutex_);
    sent.push_back(Json{{"method", std::string(method)}, {"params", params}});
    return answer_(params);
  }
  // An id has to be reported: copy_key refuses a link without one.
  std::optional<std::string> runtime() const override { return "r9"; }
  mutable std::mutex mutex_;
  // The tests read this without taking the lock, so only after the send has returned.
  mutable std::vector<Json> sent;

 private:
  Answer answer_;
};

// Drives send_stream directly, with no plan or folder comparison before it, so the tests choose
// the stream's exact size and the place's answers.
struct Delivery {
  std::shared_ptr<ScriptedPlace> place;
  std::unique_ptr<HostFixture> f;
  vok_core::Project project = vok_core::Project::create("Lab", "");
  explicit Delivery(ScriptedPlace::Answer answer)
      : place(std::make_shared<ScriptedPlace>(std::move(answer))) {
    // Built in the body, when `place` is already set, since the lambda hands it to the window as
    // the only followed link.
    f = std::make_unique<HostFixture>(std::initializer_list<std::string>{}, HostSetup{}, nullptr,
                                      true, [this](vok_interact::interaction::Interaction& ix) {
                                        ix.window().links = std::make_shared<const links::Links>(
                                            std::vector<std::shared_ptr<const links::Link>>{place});
                                      });
  }
  // Sends a stream of `size` bytes.
  std::string send(std::size_t size) {
    const fs::path file = f->x().engine->store()->root() / "uploads" / "copy-test.tar";
    fs::create_directories(file.parent_path());
    write(file, std::string(size, 's'));
    // The epoch 7 and the true flag are arbitrary marks that the test of the first part finds
    // again in its parameters.
    auto applied = copying::send_stream(f->x(), "lab", project, file, 7, copy::Manifest{}, true);
    // Checked on each outcome, failures and the empty stream included: send_stream removes the
    // file it was given.
    EXPECT_FALSE(fs::exists(file));
    // Error text and applied result come back as one string, so a test compares either the same
    // way.
    if (!applied) return applied.error().message();
    return vok_core::json::to_value(*applied).value_or(Json()).dump();
  }
  // Each part sent: its offset, length and "last".
  std::vector<std::string> parts() const {
    std::vector<std::string> out;
    for (const auto& s : place->sent) {
      const auto& p = s["params"];
      // The length is that of the decoded bytes, not of the base64 text, so offset plus length
      // gives the next offset.
      out.push_back(fmt::format("{}+{}{}", p["offset"].get<std::uint64_t>(),
                                vok_net::base64_decode(p["data"].get<std::string>())->size(),
                                p["last"] == true ? " last" : ""));
    }
    return out;
  }
};

const Json kApplied{
    {"done", true},
    {"applied", {{"written", {"a"}}, {"deleted", Json::array()}, {"refused", Json::array()}}}};

TEST(CopySend, AStreamGoesInPartsOfOneMebibyteFromWhereThePlaceSaysToGoOn) {
  // The place acknowledges each part by its end until the last.
  const auto by_end = [](const Json& p) {
    if (p["last"] == true) return kApplied;
    const auto size = vok_net::base64_decode(p["data"].get<std::string>())->size();
    return Json{{"done", false}, {"next", p["offset"].get<std::uint64_t>() + size}};
  };
  {
    Delivery d(by_end);
    EXPECT_EQ(d.send(1'048'576), R"({"written":["a"],"deleted":[],"refused":[]})");
    // A stream of exactly one part is sent as the last part at once, with no empty part after it.
    EXPECT_EQ(d.parts(), std::vector<std::string>{"0+1048576 last"});
    // Every part names the stream by its bytes and carries the origin, the epoch, the flag and
    // the manifest, in this order.
    const Json& p = d.place->sent[0]["params"];
    // The hex digest has 64 characters, the longest stream id the receiver takes. The same bytes
    // give the same id, so a retry names the same stream.
    EXPECT_EQ(p["stream"], vok_core::hash::sha256_hex(std::string(1'048'576, 's')));
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    // The order can be checked because Json keeps keys as inserted; sorted keys would begin with
    // `data`.
    EXPECT_EQ(keys, (std::vector<std::string>{"origin", "origin_project", "name", "stream", "data",
                                              "offset", "last", "first", "epoch", "manifest"}));
    EXPECT_EQ(p["epoch"], 7);
    EXPECT_EQ(p["first"], true);
    EXPECT_EQ(d.place->sent[0]["method"], "copy_put");
  }
  {
    Delivery d(by_end);
    d.send(1'048'577);
    EXPECT_EQ(d.parts(), (std::vector<std::string>{"0+1048576", "1048576+1 last"}));
  }
  {
    // A place that already holds the whole stream asks for the empty last part.
    Delivery d([](const Json& p) {
      return p["last"] == true ? kApplied : Json{{"done", false}, {"next", 1'048'577}};
    });
    d.send(1'048'577);
    EXPECT_EQ(d.parts(), (std::vector<std::string>{"0+1048576", "1048577+0 last"}));
  }
  {
    Delivery d([](const Json& p) {
      // The place asks for 2,000,000, past the first part's end at 1,048,576. The sender skips
      // there, and the remaining 1,000,000 bytes fit in one last part.
      return p["offset"] == 0 ? Json{{"done", false}, {"next", 2'000'000}} : kApplied;
    });
    d.send(3'000'000);
    EXPECT_EQ(d.parts(), (std::vector<std::string>{"0+1048576", "2000000+1000000 last"}));
  }
}

TEST(CopySend, AnAnswerThatSaysNothingUsableEndsTheDelivery) {
  // A negative number, a fraction, a string and null: none is taken as an offset.
  for (const Json& next : {Json(-1), Json(1.5), Json("5"), Json()}) {
    Delivery d([&](const Json&) { return Json{{"done", false}, {"next", next}}; });
    EXPECT_EQ(d.send(10), "the receiving computer did not acknowledge the transfer") << next;
  }
  // One past the 10 bytes of the stream. An offset equal to the size is still valid, as the empty
  // last part above shows.
  Delivery past([](const Json&) { return Json{{"done", false}, {"next", 11}}; });
  EXPECT_EQ(past.send(10), "the receiving computer acknowledged an invalid offset");
  Delivery empty([](const Json&) { return kApplied; });
  // An empty stream is refused before the place is called, so even an answer of success is never
  // asked for.
  EXPECT_EQ(empty.send(0), "nothing to send");
  EXPECT_TRUE(empty.place->sent.empty());
  // `done` alone is not enough: `applied` is a string where an object of lists is expected, and
  // the send reports that it cannot be read.
  Delivery unread([](const Json&) { return Json{{"done", true}, {"applied", "all"}}; });
  EXPECT_NE(unread.send(10).find("does not read"), std::string::npos);
}

}  // namespace
}  // namespace vok_host::testing::copy_send_e2e
