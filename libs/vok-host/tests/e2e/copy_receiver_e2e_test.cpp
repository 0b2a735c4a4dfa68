// The receiving side of a project copy through Host::call: the state of a first copy, one
// pack stream uploaded in parts and applied (the epoch raised, the base manifest recorded, the
// receipt answering a repeated last part), a part at the wrong offset, a stale plan, a part too
// big, a bad stream id, the other names of the family, and an apply a stop cut short.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "host_fixture.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_host/copy/pack.hpp"
#include "vok_host/copy/records.hpp"
#include "vok_net/base64.hpp"
#include "vok_store/store.hpp"

namespace vok_host::testing {
namespace {

namespace fs = std::filesystem;
namespace copy = vok_host::copy;

const Json kOrigin{{"origin", "r-desk"}, {"origin_project", "p-site"}, {"name", "Site"}};

Json with_origin(Json params) {
  for (const auto& [k, v] : kOrigin.items()) params[k] = v;
  return params;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Sent {
  std::string bytes;
  Json manifest;
};

// A stream of `files` (name, text) packed from a folder of the sending side.
Sent packed(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files,
            const std::vector<std::string>& deleted = {}) {
  const fs::path from = dir / "from";
  std::vector<std::string> paths;
  for (const auto& [name, text] : files) {
    fs::create_directories((from / name).parent_path());
    std::ofstream(from / name, std::ios::binary | std::ios::trunc) << text;
    ::chmod((from / name).c_str(), 0644);
    paths.push_back(name);
  }
  EXPECT_TRUE(copy::pack(from, paths, deleted, false, dir / "stream.tar"));
  copy::Manifest m;
  EXPECT_TRUE(m.update(from, paths));
  return Sent{.bytes = read(dir / "stream.tar"),
              .manifest = vok_core::json::to_value(m).value_or(Json())};
}

TEST(CopyReceiver, AStreamUploadedInPartsIsAppliedOnceAndCounted) {
  HostFixture f{{}};
  vok_test::TempDir dir;
  auto state = call_host(*f.host, "copy_state", kOrigin);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ((*state)["first"], true);
  EXPECT_EQ((*state)["epoch"], 0);
  EXPECT_EQ((*state)["busy"], false);
  EXPECT_EQ((*state)["project"]["name"], "Site");
  const std::string project = (*state)["project"]["id"];

  const Sent sent = packed(dir.path(), {{"index.html", "<p>hi</p>"}, {"src/app.js", "let a;"}});
  const std::size_t half = sent.bytes.size() / 2;
  const auto part = [&](std::size_t from, std::size_t to, bool last, std::uint64_t epoch = 0) {
    Json p = with_origin(Json{{"stream", "stream-0001"},
                              {"epoch", epoch},
                              {"offset", from},
                              {"data", vok_net::base64(sent.bytes.substr(from, to - from))},
                              {"last", last},
                              {"first", true}});
    if (last) p["manifest"] = sent.manifest;
    return call_host(*f.host, "copy_put", p);
  };
  auto one = part(0, half, false);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, (Json{{"done", false}, {"next", half}}));
  // A part at another offset writes nothing and says where to go on.
  auto again = part(0, half, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Json{{"done", false}, {"next", half}}));
  auto two = part(half, sent.bytes.size(), true);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ((*two)["done"], true);
  EXPECT_EQ((*two)["applied"]["written"], (Json{"index.html", "src/app.js"}));

  auto after = call_host(*f.host, "copy_state", kOrigin);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["first"], false);
  EXPECT_EQ((*after)["epoch"], 1);
  EXPECT_EQ((*after)["project"]["id"], project);
  // Nothing changed since the copy that was agreed on.
  EXPECT_EQ((*after)["changes"]["changed"], Json::array());
  EXPECT_EQ((*after)["changes"]["added"], Json::array());

  // The last part again: its receipt answers, nothing is applied again.
  auto repeated = part(half, sent.bytes.size(), true);
  ASSERT_TRUE(repeated) << repeated.error().message();
  EXPECT_EQ(*repeated, *two);
  EXPECT_EQ(copy::copy_epoch(*f.x().engine, "r-desk:p-site").value_or(0), 1U);
  // A plan made against the old epoch is stale.
  auto stale = call_host(*f.host, "copy_put",
                         with_origin(Json{{"stream", "stream-0002"}, {"epoch", 0}, {"data", ""}}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            "the project copy changed during this transfer; retry its plan");
}

TEST(CopyReceiver, PartsAreBoundedAndStreamIdsChecked) {
  HostFixture f{{}};
  const auto put = [&](Json p) {
    return answer_of(*f.host, "copy_put", with_origin(std::move(p)));
  };
  for (const std::string& id :
       std::vector<std::string>{"short", std::string(65, 'a'), "has/slash1", "has.dot12",
                                "un_der123", "caf\xc3\xa9-1234"})
    EXPECT_EQ(put(Json{{"stream", id}, {"epoch", 0}}),
              "a stream id is 8 to 64 letters, digits or `-`")
        << id;
  EXPECT_EQ(put(Json{{"stream", std::string(64, 'a')}, {"epoch", 0}}),
            R"({"done":false,"next":0})");
  const std::string at_most(8'388'608, 'x');
  EXPECT_EQ(put(Json{{"stream", "big-stream"}, {"epoch", 0}, {"data", vok_net::base64(at_most)}}),
            R"({"done":false,"next":8388608})");
  EXPECT_EQ(
      put(Json{{"stream", "big-stream2"}, {"epoch", 0}, {"data", vok_net::base64(at_most + "x")}}),
      "a part is too big");
  EXPECT_EQ(put(Json{{"stream", "no-manifest"}, {"epoch", 0}, {"data", "eHg="}, {"last", true}}),
            "the last part carries no manifest");
  // The part stays in the file: the next call is told to go on after it.
  EXPECT_EQ(put(Json{{"stream", "no-manifest"}, {"epoch", 0}}), R"({"done":false,"next":2})");
  EXPECT_EQ(put(Json{{"stream", "stream-0001"}, {"epoch", 0}, {"data", "not base64!"}}),
            "the part's data is not standard base64");
  EXPECT_EQ(answer_of(*f.host, "copy_state", Json{{"origin_project", "p"}}),
            "a chat placed here names where it comes from");
  EXPECT_EQ(answer_of(*f.host, "copy_nope", kOrigin), "unknown method `copy_nope`");
}

TEST(CopyReceiver, AnApplyCutShortCountsWhatArrivedAsTheSendersAndNotAsAChangeHere) {
  HostFixture f{{}};
  vok_test::TempDir dir;
  const Sent sent = packed(dir.path(), {{"a.txt", "one"}, {"b.txt", "two"}});
  auto put = call_host(*f.host, "copy_put",
                       with_origin(Json{{"stream", "stream-0001"},
                                        {"epoch", 0},
                                        {"data", vok_net::base64(sent.bytes)},
                                        {"last", true},
                                        {"first", true},
                                        {"manifest", sent.manifest}}));
  ASSERT_TRUE(put) << put.error().message();
  const auto held = copy::copy_of(*f.x().engine, kOrigin);
  ASSERT_TRUE(held);
  // The next upload was being applied when the program stopped: a.txt had arrived, b.txt not,
  // and c.txt was changed here meanwhile.
  const Sent next = packed(dir.path(), {{"a.txt", "one, 2"}, {"b.txt", "two, 2"}});
  ASSERT_TRUE(
      f.x().engine->store()->records().put("copy_applying", held->key, held->key, next.manifest));
  std::ofstream(held->folder / "a.txt", std::ios::trunc) << "one, 2";
  std::ofstream(held->folder / "c.txt") << "made here";
  std::ofstream(held->folder / ".vok-copy-4242-7.tmp") << "one,";
  auto state = call_host(*f.host, "copy_state", kOrigin);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ((*state)["changes"]["changed"], Json::array());
  EXPECT_EQ((*state)["changes"]["added"], (Json{"c.txt"}));
  // The transfer itself is not counted until it is applied whole.
  EXPECT_EQ((*state)["epoch"], 1);
  EXPECT_FALSE(*f.x().engine->store()->records().get("copy_applying", held->key));
  EXPECT_FALSE(fs::exists(held->folder / ".vok-copy-4242-7.tmp"));
}

// A program stopped while the files of an upload moved in left its folder part old, part new,
// the moves recorded: the host finishes them as it opens, before it answers anything, with
// the epoch raised and the receipt kept in the same step; what a stop left staged before its
// moves were recorded goes.
TEST(CopyReceiver, AnUploadStoppedWhileItsFilesMovedInIsFinishedAsTheHostOpens) {
  vok_test::TempDir dir;
  const Sent next = packed(dir.path(), {{"a.txt", "one, 2"}, {"b.txt", "two, 2"}});
  fs::path folder;
  fs::path staging_root;
  HostFixture f({}, {}, {}, true, [&](vok_interact::interaction::Interaction& ix) {
    const auto& engine = *ix.vok().engine();
    const auto held = copy::copy_of(engine, kOrigin);
    ASSERT_TRUE(held) << held.error().message();
    folder = held->folder;
    std::ofstream(folder / "a.txt") << "one";
    std::ofstream(folder / "b.txt") << "two";
    staging_root = engine.store()->root() / "copy-staging";
    auto staged = copy::stage(
        folder, dir / "stream.tar", false, [](const std::string&) -> Status { return {}; },
        staging_root / "stream-0002");
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_EQ(staged->moves.size(), 2U);
    copy::Staged first_only = *staged;
    first_only.moves.resize(1);
    (void)copy::land(folder, staging_root / "stream-0002", first_only, false);
    ASSERT_EQ(read(folder / "a.txt"), "one, 2");
    ASSERT_EQ(read(folder / "b.txt"), "two");
    const Json landing{{"key", held->key},
                       {"folder", folder.string()},
                       {"stream", "stream-0002"},
                       {"epoch", 0},
                       {"receipt", held->key + ":0:stream-0002"},
                       {"first", false},
                       {"manifest", next.manifest},
                       {"agreed", Json::array()},
                       {"staged", *vok_core::json::to_value(*staged)}};
    ASSERT_TRUE(engine.store()->records().put("copy_landing", held->key, held->key, landing));
    fs::create_directories(staging_root / "stray-000001");
    std::ofstream(staging_root / "stray-000001" / "0") << "half";
  });
  EXPECT_EQ(read(folder / "a.txt"), "one, 2");
  EXPECT_EQ(read(folder / "b.txt"), "two, 2");
  EXPECT_TRUE(fs::is_empty(staging_root));
  auto state = call_host(*f.host, "copy_state", kOrigin);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ((*state)["epoch"], 1);
  EXPECT_EQ((*state)["first"], false);
  for (const char* list : {"changed", "added", "deleted", "modes"})
    EXPECT_EQ((*state)["changes"][list], Json::array()) << list;
  // The sender's retry is answered from the receipt.
  auto again = call_host(*f.host, "copy_put",
                         with_origin(Json{{"stream", "stream-0002"},
                                          {"epoch", 0},
                                          {"data", vok_net::base64(next.bytes)},
                                          {"last", true},
                                          {"manifest", next.manifest}}));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)["done"], true);
  EXPECT_EQ((*again)["applied"]["written"], (Json{"a.txt", "b.txt"}));
}

}  // namespace
}  // namespace vok_host::testing
