// Serving a project copy back through Host::call: "copy_pack" names a stream by its request
// and packs it once, "copy_part" hands it out a part at a time, "copy_settle" records what the
// caller took, raises the epoch once and answers a repeat from its receipt; stale packs and
// bad stream ids.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "host_fixture.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_host/copy/pack.hpp"
#include "vok_host/copy/records.hpp"
#include "vok_net/base64.hpp"
#include "vok_store/store.hpp"

namespace vok_host::testing::copy_serve_e2e {
namespace {

namespace fs = std::filesystem;
namespace copy = vok_host::copy;

const Json kFrom{{"origin", "r-desk"}, {"origin_project", "p-site"}, {"name", "Site"}};

Json from(Json params) {
  for (const auto& [k, v] : kFrom.items()) params[k] = v;
  return params;
}

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), 0644);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The copy held here for kFrom after one upload of `files` from the origin: its folder.
fs::path received(HostFixture& f, const std::vector<std::pair<std::string, std::string>>& files) {
  vok_test::TempDir dir;
  std::vector<std::string> paths;
  for (const auto& [name, text] : files) {
    write(dir.path() / "from" / name, text);
    paths.push_back(name);
  }
  EXPECT_TRUE(copy::pack(dir.path() / "from", paths, {}, true, dir.path() / "s.tar"));
  copy::Manifest m;
  EXPECT_TRUE(m.update(dir.path() / "from", paths));
  auto put = call_host(*f.host, "copy_put",
                       from(Json{{"stream", "upload-0001"},
                                 {"epoch", 0},
                                 {"data", vok_net::base64(read(dir.path() / "s.tar"))},
                                 {"last", true},
                                 {"first", true},
                                 {"manifest", vok_core::json::to_value(m).value_or(Json())}}));
  EXPECT_TRUE(put && (*put)["done"] == true) << (put ? put->dump() : put.error().message());
  auto held = copy::copy_of(*f.x().engine, kFrom);
  EXPECT_TRUE(held);
  return held ? held->folder : fs::path();
}

fs::path stream_path(HostFixture& f, std::string_view stream) {
  return f.x().engine->store()->root() / "uploads" / fmt::format("copy-{}.tar", stream);
}

TEST(CopyServe, APackIsNamedByItsRequestAndMadeOnce) {
  HostFixture f{{}};
  const fs::path folder = received(f, {{"a.txt", "alpha"}, {"b.txt", "beta"}});
  write(folder / "a.txt", "alpha, changed there");
  const Json ask = from(Json{{"files", {"a.txt"}}, {"deleted", {"b.txt"}}});
  auto one = call_host(*f.host, "copy_pack", ask);
  ASSERT_TRUE(one) << one.error().message();
  const std::string stream = (*one)["stream"];
  EXPECT_EQ(stream.size(), 64U);
  EXPECT_EQ((*one)["epoch"], 1);
  EXPECT_EQ((*one)["deleted"], (Json{"b.txt"}));
  EXPECT_EQ((*one)["manifest"]["entries"]["a.txt"]["size"], 20);
  const fs::path file = stream_path(f, stream);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ((*one)["size"], fs::file_size(file));
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  // The same request over the same files: the same stream, not packed again.
  auto two = call_host(*f.host, "copy_pack", ask);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, *one);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // One byte of a listed file changes the stream.
  write(folder / "a.txt", "alpha, changed therE");
  auto three = call_host(*f.host, "copy_pack", ask);
  ASSERT_TRUE(three);
  EXPECT_NE((*three)["stream"], stream);

  // A stream file cut short is packed again under the same name.
  write(folder / "a.txt", "alpha, changed there");
  fs::resize_file(file, 10);
  auto four = call_host(*f.host, "copy_pack", ask);
  ASSERT_TRUE(four);
  EXPECT_EQ(*four, *one);
  EXPECT_EQ(fs::file_size(file), (*one)["size"].get<std::uint64_t>());

  // The parts put together are the stream; taken apart elsewhere they give the change.
  std::string got;
  for (std::uint64_t offset = 0;;) {
    auto part = call_host(*f.host, "copy_part", from(Json{{"stream", stream}, {"offset", offset}}));
    ASSERT_TRUE(part) << part.error().message();
    const auto bytes = vok_net::base64_decode((*part)["data"].get<std::string>());
    ASSERT_TRUE(bytes);
    got += *bytes;
    offset += bytes->size();
    if ((*part)["done"] == true) break;
  }
  EXPECT_EQ(got, read(file));
  vok_test::TempDir back;
  write(back.path() / "b.txt", "beta");
  std::ofstream(back.path() / "got.tar", std::ios::binary) << got;
  auto applied = copy::take(back.path() / "here", back.path() / "got.tar", false,
                            [](const std::string&) -> Status { return {}; });
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->written, (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(read(back.path() / "here" / "a.txt"), "alpha, changed there");
}

TEST(CopyServe, PartsAreOneMebibyteAtMost) {
  HostFixture f{{}};
  const fs::path file = stream_path(f, "handmade-1");
  fs::create_directories(file.parent_path());
  write(file, std::string(1'048'577, 'z'));
  const auto part = [&](Json offset) {
    Json p = from(Json{{"stream", "handmade-1"}});
    if (!offset.is_null()) p["offset"] = offset;
    return call_host(*f.host, "copy_part", p);
  };
  auto first = part(Json());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)["done"], false);
  EXPECT_EQ(vok_net::base64_decode((*first)["data"].get<std::string>())->size(), 1'048'576U);
  auto second = part(1'048'576);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (Json{{"data", vok_net::base64("z")}, {"done", true}}));
  for (const Json& at : {Json(1'048'577), Json(5'000'000)}) {
    auto past = part(at);
    ASSERT_TRUE(past);
    EXPECT_EQ(*past, (Json{{"data", ""}, {"done", true}})) << at;
  }
  const auto error_of = [&](std::string stream) {
    return answer_of(*f.host, "copy_part", from(Json{{"stream", stream}}));
  };
  EXPECT_NE(error_of("never-packed").find("cannot read"), std::string::npos);
  for (const std::string& bad : {std::string("seven77"), std::string(65, 'a'),
                                 std::string("has/slash"), std::string("has.dot.1")})
    EXPECT_EQ(error_of(bad), "a stream id is 8 to 64 letters, digits or `-`") << bad;
}

TEST(CopyServe, ASettlementRecordsWhatWasTakenAndMovesTheEpochOnce) {
  HostFixture f{{}};
  const fs::path folder = received(f, {{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}});
  const auto& engine = *f.x().engine;
  const std::string key = "r-desk:p-site";
  const auto base_before = copy::Manifest::load(*engine.store(), key);
  ASSERT_TRUE(base_before);
  write(folder / "a.txt", "alpha 2");
  write(folder / "b.txt", "beta 2");
  fs::remove(folder / "c.txt");

  EXPECT_EQ(answer_of(*f.host, "copy_settle", from(Json{{"stream", "never-packed"}})),
            R"({"ok":false,"stale":true})");
  auto packed = call_host(*f.host, "copy_pack",
                          from(Json{{"files", {"a.txt", "b.txt"}}, {"deleted", {"c.txt"}}}));
  ASSERT_TRUE(packed) << packed.error().message();
  const std::string stream = (*packed)["stream"];
  // Another pack made at the same epoch goes stale once this one is settled.
  auto other = call_host(*f.host, "copy_pack", from(Json{{"files", {"b.txt"}}}));
  ASSERT_TRUE(other);

  // The caller took a.txt and the deletion of c.txt; b.txt stays as it was agreed.
  const Json settle = from(Json{{"stream", stream}, {"paths", {"a.txt", "c.txt"}}});
  EXPECT_EQ(answer_of(*f.host, "copy_settle", settle), R"({"ok":true})");
  EXPECT_EQ(copy::copy_epoch(engine, key).value_or(0), 2U);
  const auto base = copy::Manifest::load(*engine.store(), key);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->entries.at("a.txt").size, 7U);
  EXPECT_EQ(base->entries.at("b.txt"), base_before->entries.at("b.txt"));
  EXPECT_FALSE(base->entries.contains("c.txt"));
  EXPECT_FALSE(fs::exists(stream_path(f, stream)));
  auto state = call_host(*f.host, "copy_state", kFrom);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["changes"]["changed"], (Json{"b.txt"}));
  EXPECT_EQ((*state)["changes"]["deleted"], Json::array());

  // A repeat answers from its receipt and does not move the epoch again.
  EXPECT_EQ(answer_of(*f.host, "copy_settle", settle), R"({"ok":true})");
  EXPECT_EQ(copy::copy_epoch(engine, key).value_or(0), 2U);
  EXPECT_EQ(answer_of(*f.host, "copy_settle",
                      from(Json{{"stream", (*other)["stream"]}, {"paths", {"b.txt"}}})),
            R"({"ok":false,"stale":true})");
  // So does an upload planned before the settlement.
  EXPECT_EQ(answer_of(*f.host, "copy_put",
                      from(Json{{"stream", "upload-0002"}, {"epoch", 1}, {"data", ""}})),
            "the project copy changed during this transfer; retry its plan");
}

}  // namespace
}  // namespace vok_host::testing::copy_serve_e2e
