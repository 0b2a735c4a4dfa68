// The resource router through the host: the entry's checks in their order (the kind's fit
// before any project is looked at, the authority, the chat's project), what a paired device
// may run, and the file kinds on a real project folder: listing, reading with its
// subscription, writing and editing with the change notice to every watching chat, media,
// versions, probes, restoring a kept copy, and the views of large files.
#include <gtest/gtest.h>

#include <fstream>

#include "host_fixture.hpp"
#include "vok_net/base64.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/workspace/pre_change.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/store.hpp"

namespace vok_host::testing {
namespace {

using namespace std::chrono_literals;

// The paired device of these tests: it comes in through the server with device scope. `op` and
// `error` run as kOwner by default, so a test must pass this caller explicitly to meet the
// device's limits.
const vok_server::HostCaller kRouterPhone{.via = vok_server::HostCaller::Via::server,
                                          .scope = vok_server::CallerScope::device,
                                          .owner = "web:phone",
                                          .device = "Desk \u203a Phone",
                                          .origin = {}};

// One running host per test with short ways to call its "resource" method. `ref` builds the
// reference, `op` sends it, `error` reduces the answer to one text, and `put` changes the disk
// without going through the router.
struct Router {
  HostFixture fx{{}};
  Host& host() { return *fx.host; }
  // Asks the host for its summary on each call and keeps nothing, so a reference built later
  // carries the location the host reports at that moment.
  Json location() { return (*call_host(host(), "summary"))["location"]; }
  std::string project() { return location()["project"].get<std::string>(); }
  std::filesystem::path folder() {
    return VOK_MUST(vok_runtime::workspace::workspace_dir(*fx.x().engine->store(), project()));
  }
  // An empty id is meaningful: for a subscription it stands for every resource of the kind, and
  // for `files` or an upload the project itself is enough.
  Json ref(std::string id, std::string kind = "file") {
    return Json{{"location", location()}, {"kind", std::move(kind)}, {"id", std::move(id)}};
  }
  // The input defaults to null and is still sent under its key, so a call without input reaches
  // the operation as an explicit null, not as a missing field.
  Result<Value> op(std::string_view kind, Json ref_json, Json input = nullptr,
                   const vok_server::HostCaller& caller = kOwner) {
    return call_host(host(), "resource",
                     Json{{"ref", std::move(ref_json)},
                          {"operation", Json{{"kind", kind}, {"input", std::move(input)}}}},
                     caller);
  }
  // A success becomes "(answered …)", so a call that should have been refused fails the comparison
  // and shows what it answered.
  std::string error(std::string_view kind, Json ref_json, Json input = nullptr,
                    const vok_server::HostCaller& caller = kOwner) {
    auto r = op(kind, std::move(ref_json), std::move(input), caller);
    return r ? "(answered " + r->dump() + ")" : r.error().message();
  }
  // Writes straight to the project folder, replacing what was there. The stream is a temporary
  // that closes at the end of the statement, so the bytes are in the file before the next
  // operation looks at it; binary mode keeps line ends as given.
  void put(const std::string& path, std::string_view bytes) {
    const auto at = folder() / path;
    std::filesystem::create_directories(at.parent_path());
    std::ofstream(at, std::ios::binary) << bytes;
  }
};

TEST(ResourceRouter, TheEntryChecksComeInTheirOrder) {
  Router r;
  // Each location below is a copy of the good one with a single field changed, so a refusal can be
  // traced to that field.
  const Json here = r.location();
  Json elsewhere = here;
  elsewhere["project"] = "nope";
  Json other_runtime = here;
  other_runtime["runtime"] = "0123456789abcdef0123456789abcdef";
  Json no_chat = here;
  no_chat["session"] = "";
  Json unknown_chat = here;
  unknown_chat["session"] = "no-such-chat";
  // The authority key is left out when none is given, since a present key would send the reference
  // down the project route's checks.
  const auto ref_at = [](Json loc, std::string kind, Json authority = nullptr) {
    Json ref{{"location", std::move(loc)}, {"kind", std::move(kind)}, {"id", ""}};
    if (!authority.is_null()) ref["authority"] = std::move(authority);
    return ref;
  };
  const Json route{{"scope", "project"}, {"route", "r1"}};
  struct Case {
    std::string kind;
    Json ref;
    std::string message;
  };
  // `elsewhere` shows the order: with terminal_read the kind's mismatch answers, with subscribe on
  // a process the project's does. The three route rows do the same for one authority: a File is
  // refused for its kind, a Terminal that names a chat for the chat, and only a Terminal without a
  // chat gets as far as looking for the route.
  const Case cases[] = {
      // The kind's fit comes before the project is looked at: this project does not exist.
      {"terminal_read", ref_at(elsewhere, "file"), "operation TerminalRead is not valid for File"},
      {"subscribe", ref_at(here, "artifact"), "operation Subscribe is not valid for Artifact"},
      // Another runtime's resource is a held chat's, and no held chat owns this one.
      {"subscribe", ref_at(other_runtime, "file"), "no linked chat owns that resource"},
      {"subscribe", ref_at(no_chat, "file"), "the resource has no opening chat"},
      {"subscribe", ref_at(unknown_chat, "process"), "there is no chat `no-such-chat` here"},
      {"subscribe", ref_at(elsewhere, "process"), "the resource's project does not match its chat"},
      {"files", ref_at(elsewhere, "file"), "the resource's project does not match its chat"},
      {"subscribe", ref_at(here, "file", route), "that project route is not a Terminal"},
      {"subscribe", ref_at(here, "terminal", route), "a project route cannot name a chat"},
      {"subscribe", ref_at(no_chat, "terminal", route), "that project Terminal route ended"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(r.error(c.kind, c.ref), c.message) << c.kind << " " << c.ref;
  // What the reader refuses, in the reader's words: the reference first.
  EXPECT_EQ(answer_of(r.host(), "resource", Json::object()),
            "invalid type: null, expected struct ResourceRef");
  EXPECT_EQ(answer_of(r.host(), "resource", Json{{"ref", r.ref("a")}}),
            "invalid type: null, expected struct ResourceOperation");
}

// The frame answers the two subscription kinds itself: a reference without an id watches every
// resource of its kind ("*"); an unsubscribe drops that reference alone and closes the file views
// opened for it, not those of another file or another kind's reference.
TEST(ResourceRouter, TheFrameAnswersSubscribeAndUnsubscribeItself) {
  Router r;
  r.put("a.txt", "a");
  r.put("b.txt", "b");
  // The live table of the host, read directly because the answers to subscribe and unsubscribe are
  // empty objects and tell nothing about what was filed.
  const auto& subscribers = r.fx.resources().subscribers();
  using vok_core::resource::ResourceKind;
  // The table hands back typed references, so the JSON ones are converted before they are
  // compared.
  const auto typed = [](const Json& j) {
    return VOK_MUST(vok_core::json::from_value<vok_core::resource::ResourceRef>(j));
  };
  const std::string project = r.project();
  const Json every_file = r.ref("");
  const Json t1 = r.ref("t1", "terminal");
  EXPECT_EQ(*r.op("subscribe", every_file), Json::object());
  EXPECT_EQ(*r.op("subscribe", t1), Json::object());
  // The reference is filed under "*" but kept as it was sent, with its empty id; the comparison
  // with the typed original would fail if the star were written into it.
  EXPECT_EQ(subscribers.aliases(ResourceKind::File, project, "*"), std::vector{typed(every_file)});
  EXPECT_EQ(subscribers.aliases(ResourceKind::Terminal, project, "t1"), std::vector{typed(t1)});
  EXPECT_TRUE(subscribers.aliases(ResourceKind::Terminal, project, "t2").empty());

  const Json a = r.ref("a.txt");
  const Json b = r.ref("b.txt");
  const std::string view_a = (*r.op("file_snapshot_open", a))["request"];
  const std::string view_b = (*r.op("file_snapshot_open", b))["request"];
  // A view counts as open as long as its status can be asked for; the state inside the answer,
  // copying or ready, does not matter here.
  const auto open = [&](const Json& ref, const std::string& id) {
    return r.op("file_snapshot_status", ref, Json{{"request", id}}).has_value();
  };
  // Never subscribed: nothing changes. A Terminal's or a process's reference closes no view.
  EXPECT_EQ(*r.op("unsubscribe", r.ref("p9", "process")), Json::object());
  EXPECT_EQ(*r.op("unsubscribe", t1), Json::object());
  EXPECT_TRUE(subscribers.aliases(ResourceKind::Terminal, project, "t1").empty());
  EXPECT_EQ(subscribers.aliases(ResourceKind::File, project, "*"), std::vector{typed(every_file)});
  EXPECT_TRUE(open(a, view_a));
  EXPECT_TRUE(open(b, view_b));
  // A file's reference closes its own views only.
  EXPECT_EQ(*r.op("unsubscribe", a), Json::object());
  EXPECT_FALSE(open(a, view_a));
  EXPECT_TRUE(open(b, view_b));
  // Dropping a.txt leaves the watch on every file alone: that is a separate reference, although it
  // covers a.txt too.
  EXPECT_EQ(subscribers.aliases(ResourceKind::File, project, "*"), std::vector{typed(every_file)});

  // A chat whose project is gone reaches nothing, not even a watch.
  ASSERT_TRUE(r.fx.x().engine->store()->sessions().put(
      "s-ghost", "ghost", Json{{"id", "s-ghost"}, {"project", "ghost"}}));
  // The stored chat names the same missing project as this reference, so the check that chat and
  // project match passes and the call gets as far as the project's own existence.
  Json ghost = r.ref("");
  ghost["location"]["project"] = "ghost";
  ghost["location"]["session"] = "s-ghost";
  for (const char* kind : {"subscribe", "unsubscribe", "files"})
    EXPECT_EQ(r.error(kind, ghost), "there is no project `ghost` here") << kind;
  // The refusal came before the subscription was filed, unlike a read of a missing file in a
  // project that exists, which does leave its watch.
  EXPECT_TRUE(subscribers.aliases(ResourceKind::File, "ghost", "*").empty());
}

TEST(ResourceRouter, APairedDeviceRunsWhatItsScopeAllowsAndNothingMore) {
  Router r;
  r.put("notes.md", "# Notes\n");
  auto listed = r.op("files", r.ref(""), nullptr, kRouterPhone);
  ASSERT_TRUE(listed) << listed.error().chain();
  auto read = r.op("file_read", r.ref("notes.md"), nullptr, kRouterPhone);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ((*read)["text"], "# Notes\n");
  for (const char* owners : {"file_open", "terminal_open"}) {
    // The reference's kind has to fit the operation, otherwise the kind's mismatch would answer
    // first and the device's limit would not be reached.
    const std::string kind = owners == std::string("terminal_open") ? "terminal" : "file";
    EXPECT_EQ(r.error(owners, r.ref("notes.md", kind), nullptr, kRouterPhone),
              "a paired device may not run this resource operation")
        << owners;
  }
  // Stopping a process and reading the project's folder are the device's too: each kind
  // answers by its own checks.
  EXPECT_EQ(r.error("process_stop", r.ref("p9", "process"), nullptr, kRouterPhone),
            "this app does not start processes");
  // Reading the folder's path is allowed to the device, while opening something on this computer,
  // as tried above, is not.
  auto folder = r.op("workspace", r.ref("", "project"), nullptr, kRouterPhone);
  ASSERT_TRUE(folder) << folder.error().chain();
  EXPECT_EQ((*folder)["path"], r.folder().string());
}

TEST(ResourceRouter, AListingShowsFiveHundredEntriesFoldersFirstWithoutHiddenOnes) {
  Router r;
  // Starting at 1000 keeps all the numbers four digits long, f1000 to f1498, so the order by name
  // is also the order by number.
  for (int i = 0; i < 499; ++i) r.put("many/f" + std::to_string(1000 + i) + ".txt", "x");
  r.put("many/Zeta.md", "z");
  r.put("many/alpha.csv", "a,b\n");
  r.put("many/.env", "SECRET=1");
  std::filesystem::create_directories(r.folder() / "many" / "zz");
  auto listed = r.op("files", r.ref(""), Json{{"path", "many"}});
  ASSERT_TRUE(listed) << listed.error().chain();
  EXPECT_EQ((*listed)["root"], r.folder().string());
  const auto& entries = (*listed)["entries"];
  ASSERT_EQ(entries.size(), 500U);
  // 499 numbered files, Zeta.md, alpha.csv and the folder zz make 502. The 500 shown are zz,
  // alpha.csv and the files up to f1497.txt, which leaves f1498.txt and Zeta.md; .env is not
  // counted in either number.
  EXPECT_EQ((*listed)["more"], 2);  // 502 visible entries
  // A folder's size depends on the file system, so it is taken from the answer itself. Comparing
  // the whole object still fixes the other fields and shows that a folder entry carries no "kind".
  EXPECT_EQ(
      entries[0],
      (Json{{"name", "zz"}, {"path", "many/zz"}, {"dir", true}, {"size", entries[0]["size"]}}));
  EXPECT_EQ(entries[1]["name"], "alpha.csv");
  EXPECT_EQ(entries[1]["kind"], "sheet");
  EXPECT_EQ(entries[1]["path"], "many/alpha.csv");
  EXPECT_EQ(entries[1]["size"], 4);
  EXPECT_EQ(listed->dump().find(".env"), std::string::npos);
  // The last of the files by lower-cased name is left out: "zeta.md" sorts after "f…".
  for (const auto& e : entries) EXPECT_NE(e["name"], "Zeta.md");
}

TEST(ResourceRouter, AReadSubscribesEvenWhenItFailsAndAChangeReachesEveryWatcherOnce) {
  Router r;
  // Listens from before the first operation, so the notices counted further down include any that
  // an earlier call might have caused.
  Subscriber feed(r.host());
  auto& table = r.fx.resources().subscribers();
  const std::string folder_name = r.folder().filename().string();
  EXPECT_EQ(r.error("file_read", r.ref("drafts/missing.md")),
            "missing.md is not in " + folder_name);
  EXPECT_EQ(table.aliases(vok_core::resource::ResourceKind::File, r.project(), "drafts/missing.md")
                .size(),
            1U);
  ASSERT_TRUE(r.op("files", r.ref("")));  // the chat watches every file of the project

  // A write does not create missing parent folders; it is refused, and the caller has to make the
  // folder first.
  EXPECT_EQ(r.error("file_write", r.ref("drafts/notes.md"), Json{{"text", "a"}}),
            "there is no folder for `drafts/notes.md`");
  EXPECT_EQ(r.error("file_write", r.ref("logo.png"), Json{{"text", "a"}}),
            "`logo.png` is not a text file");
  // The empty base goes with a file that does not exist yet. Once the file is there, the base is
  // compared with its current version, as the refusal further down shows.
  auto written = r.op("file_write", r.ref("notes.md"), Json{{"text", "hello"}, {"base", ""}});
  ASSERT_TRUE(written) << written.error().chain();
  EXPECT_EQ((*written)["path"], "notes.md");
  const std::string version = (*written)["version"];
  const auto seen =
      feed.wait([](const std::vector<Json>& s) { return !last_of(s, "files_changed").is_null(); });
  std::size_t notices = 0;
  for (const auto& e : seen)
    if (e.value("kind", "") == "files_changed") {
      ++notices;
      EXPECT_EQ(e["paths"], Json::array({"notes.md"}));
      EXPECT_EQ(e["ref"]["location"], r.location());
    }
  // The chat holds the watch on all files and the one left by the failed read, yet a single write
  // must reach it as a single notice.
  EXPECT_EQ(notices, 1U);
  // A copy read at another version does not overwrite a newer file.
  EXPECT_EQ(
      r.error("file_write", r.ref("notes.md"), Json{{"text", "b"}, {"base", "0000000000000000"}}),
      "notes.md changed since it was read; read it again");
  // The reference names no file here, so the path in the input decides. With neither, the path is
  // empty and means the project folder, which has no version.
  auto v = r.op("file_version", r.ref(""), Json{{"path", "notes.md"}});
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["version"], version);
  EXPECT_EQ(r.error("file_version", r.ref("")), "`` is a folder");
}

TEST(ResourceRouter, EditsViewsMediaAndTheTextSource) {
  Router r;
  r.put("budget.csv", "item,cost\nrent,100\nfood,50\n");
  auto page = r.op("file_read", r.ref("budget.csv"));
  ASSERT_TRUE(page) << page.error().chain();
  EXPECT_EQ((*page)["kind"], "sheet");
  const std::string base = (*page)["version"];
  // With no input there is no `edits` value at all, and this is refused before the file is
  // touched.
  EXPECT_EQ(r.error("file_edit", r.ref("budget.csv")), "`edits` is a list of edits");
  auto edited = r.op("file_edit", r.ref("budget.csv"),
                     Json{{"edits", Json{{"cell", "B2"}, {"value", 110}}}, {"base", base}});
  ASSERT_TRUE(edited) << edited.error().chain();
  // B2 is the second column of the second row, so it is rows[1][1] when counted from zero. The
  // value was sent as the number 110 and comes back as the cell's text.
  EXPECT_EQ((*edited)["sheets"][0]["rows"][1][1]["t"], "110");
  // Read from the disk and not through the router, to see that the edit replaced one cell and kept
  // the heading, the other row and the line ends.
  std::ifstream in(r.folder() / "budget.csv");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "item,cost\nrent,110\nfood,50\n");

  // A string "true" is no request for the source.
  r.put("map.geojson", R"({"type":"FeatureCollection","features":[]})");
  auto view = r.op("file_read", r.ref("map.geojson"), Json{{"source", "true"}});
  ASSERT_TRUE(view) << view.error().chain();
  EXPECT_EQ((*view)["snapshot_supported"], true);
  auto source = r.op("file_read", r.ref("map.geojson"), Json{{"source", true}});
  ASSERT_TRUE(source) << source.error().chain();
  EXPECT_EQ((*source)["text"], R"({"type":"FeatureCollection","features":[]})");
  EXPECT_FALSE(source->contains("snapshot_supported"));
  r.put("part.glb", "glTF....");
  auto model = r.op("file_read", r.ref("part.glb"));
  ASSERT_TRUE(model);
  EXPECT_EQ((*model)["view_only"], true);
  EXPECT_EQ((*model)["source_available"], false);
  // The length is given because the first byte is zero: built from the literal alone, the string
  // would end there and be empty.
  r.put("blob.bin", std::string("\x00\x01\x02", 3));
  auto blob = r.op("file_read", r.ref("blob.bin"));
  ASSERT_TRUE(blob) << blob.error().chain();
  // A binary file is a successful read with a null text and a reason, so a caller must look at
  // `why` and not only at whether the call failed.
  EXPECT_EQ((*blob)["why"], "not text");
  EXPECT_TRUE((*blob)["text"].is_null());

  const std::string png = vok_net::base64_decode(
                              "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
                              "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")
                              .value();
  r.put("dot.png", png);
  auto media = r.op("file_media", r.ref("dot.png"));
  ASSERT_TRUE(media) << media.error().chain();
  EXPECT_EQ((*media)["media_type"], "image/png");
  // The size counts the decoded bytes, not the longer base64 text that carries them in `data`.
  EXPECT_EQ((*media)["size"], png.size());
  EXPECT_EQ(vok_net::base64_decode((*media)["data"].get<std::string>()).value(), png);
  EXPECT_EQ(r.error("file_open", r.ref("notes.txt")),
            "notes.txt is not in " + r.folder().filename().string());
}

TEST(ResourceRouter, AProbeChangesWhenTheFileIsTouchedAndARestorePutsTheCopyBack) {
  Router r;
  Subscriber feed(r.host());
  r.put("a.txt", "first");
  // A probe goes by the reference and ignores the path in its input: other.txt does not exist, and
  // the size 5 is that of "first" in a.txt.
  auto one = r.op("file_probe", r.ref("a.txt"), Json{{"path", "other.txt"}});
  ASSERT_TRUE(one) << one.error().chain();
  EXPECT_EQ((*one)["size"], 5);
  EXPECT_EQ((*one)["change"].get<std::string>().size(), 64U);
  EXPECT_EQ(*r.op("file_probe", r.ref("a.txt")), *one);
  // The version follows the content and the probe's change stamp follows the file's times as well.
  // Writing the same five bytes again therefore moves the stamp and leaves the version as it was.
  const auto v1 = *r.op("file_version", r.ref("a.txt"));
  std::this_thread::sleep_for(10ms);  // the file's times must move for its stamp to
  r.put("a.txt", "first");
  EXPECT_NE((*r.op("file_probe", r.ref("a.txt")))["change"], (*one)["change"]);
  EXPECT_EQ(*r.op("file_version", r.ref("a.txt")), v1);

  // A kept copy of the file, then a change, then the restore.
  const auto& engine = *r.fx.x().engine;
  // Keeps "first" while it is still the file's content. It has to come before the next `put`, or
  // the kept copy would hold "second" and the restore would show nothing.
  const auto kept = VOK_MUST(vok_runtime::workspace::keep_before(*engine.store(), engine.sniffers(),
                                                                 r.project(), "a.txt"));
  ASSERT_TRUE(kept);
  r.put("a.txt", "second");
  // Listing files the chat's watch on the whole project; without it the restore's notice would
  // depend on some narrower watch.
  ASSERT_TRUE(r.op("files", r.ref("")));
  EXPECT_NE(r.error("file_restore", r.ref("a.txt"), Json{{"artifact", ""}}), "");
  EXPECT_TRUE(
      last_of(feed.wait([](const std::vector<Json>&) { return true; }), "files_changed").is_null());
  auto restored = r.op("file_restore", r.ref("a.txt"), Json{{"artifact", kept->id.str()}});
  ASSERT_TRUE(restored) << restored.error().chain();
  EXPECT_EQ((*restored)["path"], "a.txt");
  ASSERT_TRUE((*restored)["undo"].is_object());
  EXPECT_EQ((*restored)["undo"]["path"], "a.txt");
  std::ifstream in(r.folder() / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first");
  const auto seen =
      feed.wait([](const std::vector<Json>& s) { return !last_of(s, "files_changed").is_null(); });
  EXPECT_EQ(last_of(seen, "files_changed")["paths"], Json::array({"a.txt"}));
}

// Opening a view only starts the copy, so its end has to be polled for. There are at most 2000
// rounds with 5 ms of sleep, about ten seconds. The result is the status object once settled,
// otherwise a plain text: the error's message or "never settled".
Json until_settled(Router& r, const Json& ref, const std::string& id) {
  for (int i = 0; i < 2000; ++i) {
    auto status = r.op("file_snapshot_status", ref, Json{{"request", id}});
    if (!status) return Json(status.error().message());
    const std::string state = (*status)["state"];
    if (state == "ready" || state == "refused") return *status;
    std::this_thread::sleep_for(5ms);
  }
  return Json("never settled");
}

TEST(ResourceRouter, AFileViewIsCopiedAndReadInChunksByItsOwnReferenceOnly) {
  Router r;
  // One and a half chunks, 1572864 bytes: the smallest shape that gives both a full first chunk
  // that is not the end and a shorter last one.
  const std::string bytes(1048576 + 524288, 'x');
  r.put("big.geojson", bytes);
  const Json ref = r.ref("big.geojson");
  auto opened = r.op("file_snapshot_open", ref);
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_EQ((*opened)["state"], "opening");
  const std::string id = (*opened)["request"];
  const Json ready = until_settled(r, ref, id);
  ASSERT_EQ(ready.value("state", ""), "ready") << ready;
  // The id does not change when the view is ready. It is called `request` while opening and asking
  // for the status, and `snapshot` when chunks are read.
  EXPECT_EQ(ready["snapshot"], id);
  EXPECT_EQ(ready["kind"], "map");
  EXPECT_EQ(ready["format"], "geojson");
  EXPECT_EQ(ready["media_type"], "application/geo+json");
  EXPECT_EQ(ready["size"], bytes.size());
  EXPECT_EQ(ready["chunk_size"], 1048576);
  EXPECT_EQ(ready["expires_ms"], 120000);

  auto first = r.op("file_snapshot_chunk", ref, Json{{"snapshot", id}, {"offset", 0}});
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ((*first)["eof"], false);
  auto rest = r.op("file_snapshot_chunk", ref, Json{{"snapshot", id}, {"offset", 1048576}});
  ASSERT_TRUE(rest);
  EXPECT_EQ((*rest)["eof"], true);
  // Each chunk is encoded on its own and must be decoded before joining. 1048576 is not divisible
  // by three, so the first text ends in padding and the two texts put together would not be one
  // valid base64 string.
  EXPECT_EQ(vok_net::base64_decode((*first)["data"].get<std::string>()).value() +
                vok_net::base64_decode((*rest)["data"].get<std::string>()).value(),
            bytes);
  // A null, a negative number and a text are refused alike as no offset at all. The 524288 below
  // is a proper number but lies inside the first chunk, so it gets another message: offsets go in
  // steps of the chunk size.
  for (const Json& offset : {Json(), Json(-1), Json("0")})
    EXPECT_EQ(r.error("file_snapshot_chunk", ref, Json{{"snapshot", id}, {"offset", offset}}),
              "a chunk needs an offset");
  EXPECT_EQ(r.error("file_snapshot_chunk", ref, Json{{"snapshot", id}, {"offset", 524288}}),
            "invalid file chunk offset");
  // Another chat's reference to the same file does not reach the view.
  Json other = ref;
  other["location"]["session"] = "another";
  // The table is asked directly because the router would refuse the unknown chat "another" first,
  // and the view's own check of its reference would not run.
  auto& views = r.fx.resources().snapshots();
  const auto other_ref =
      VOK_MUST(vok_core::json::from_value<vok_core::resource::ResourceRef>(other));
  EXPECT_EQ(views.status(other_ref, id).error().message(),
            "that file view belongs to another resource");
  EXPECT_EQ(views.close(other_ref, id).error().message(),
            "that file view belongs to another resource");

  // Unsubscribing the file closes its views; closing an unknown id is no error.
  ASSERT_TRUE(r.op("unsubscribe", ref));
  // A view closed by an unsubscribe answers like one that ran out of time, so the page needs only
  // one way to recover: open it again.
  EXPECT_EQ(r.error("file_snapshot_status", ref, Json{{"request", id}}),
            "This file view expired; open it again");
  EXPECT_EQ(*r.op("file_snapshot_close", ref, Json{{"snapshot", "nope"}}), Json::object());
  // Closing must also give back the copied bytes, not just forget the id.
  EXPECT_EQ(views.held_bytes(), 0U);
}

TEST(ResourceRouter, AFileViewIsRefusedOverItsLimitAndTheTableHoldsEight) {
  Router r;
  // 25 MiB is 25 × 1048576 = 26214400 bytes, so this file is over the limit by a single byte.
  r.put("huge.geojson", std::string(26214401, ' '));
  const Json huge = r.ref("huge.geojson");
  // Opening succeeds even for a file that is too large; the refusal appears later as a state of
  // the view, which keeps its id.
  const std::string id = (*r.op("file_snapshot_open", huge))["request"];
  const Json refused = until_settled(r, huge, id);
  EXPECT_EQ(
      refused,
      (Json{{"request", id}, {"state", "refused"}, {"why", "File exceeds the 25 MiB view limit"}}));
  // The empty id that stands for all files in a subscription is no use here, since a view is a
  // copy of one file.
  EXPECT_EQ(r.error("file_snapshot_open", r.ref("")), "a file path is required");
  r.put("small.stl", std::string(200, '\0'));
  // The refused view is the first of the eight, and the loop adds seven more of the same file;
  // each open gets a place of its own.
  std::vector<std::string> ids{id};
  for (int i = 0; i < 7; ++i) {
    auto opened = r.op("file_snapshot_open", r.ref("huge.geojson"));
    ASSERT_TRUE(opened) << i << ": " << opened.error().chain();
    ids.push_back((*opened)["request"]);
  }
  // Waits until all eight have settled. They are all refused by then and still hold their places,
  // so the limit counts views until they are closed or cancelled, not only running copies.
  for (const auto& each : ids) until_settled(r, huge, each);
  EXPECT_EQ(r.error("file_snapshot_open", r.ref("small.stl")),
            "Close another file view before opening this file (8 view limit)");
  // Cancelling one of them frees exactly the place that the small file then takes.
  ASSERT_TRUE(r.op("file_snapshot_cancel", huge, Json{{"request", ids.back()}}));
  EXPECT_TRUE(r.op("file_snapshot_open", r.ref("small.stl")));
}

}  // namespace
}  // namespace vok_host::testing

namespace vok_host::testing {
namespace {

TEST(ResourceRouter, AChatsUploadJoinsItsProjectUnderAFreeNameAndTellsItsWatchers) {
  Router r;
  r.put("notes.txt", "old");
  Subscriber seen(r.host());
  ASSERT_TRUE(r.op("files", r.ref("")));
  // One piece of a file: its path within the upload, where its bytes start, and the bytes as
  // base64. `written` counts them decoded, so "new" makes 3.
  const Json part{{"path", "notes.txt"}, {"offset", 0}, {"data", vok_net::base64("new")}};
  EXPECT_EQ(*r.op("upload_parts", r.ref(""), {{"upload", "u1"}, {"parts", Json::array()}}),
            (Json{{"written", 0}}));
  EXPECT_EQ(*r.op("upload_parts", r.ref(""), {{"upload", "u1"}, {"parts", {part}}}),
            (Json{{"written", 3}}));
  // The project already has a notes.txt, so the upload's file gets the next free name. `added`
  // lists the names in the project, and `as` maps the name that was sent to the one it received.
  const auto added = r.op("upload_add", r.ref(""), {{"upload", "u1"}});
  ASSERT_TRUE(added) << added.error().chain();
  EXPECT_EQ(*added, (Json{{"added", {"notes 2.txt"}}, {"as", {{"notes.txt", "notes 2.txt"}}}}));
  std::ifstream in(r.folder() / "notes 2.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  seen.wait([](const std::vector<Json>& events) {
    return std::ranges::any_of(events, [](const Json& e) {
      return e.value("kind", "") == "files_changed" && e["paths"] == Json{"notes 2.txt"};
    });
  });
  // The add ended staging: a part sent after it is refused and moves nothing more.
  const std::string refusal =
      r.error("upload_parts", r.ref(""), {{"upload", "u1"}, {"parts", {part}}});
  // Only the two ends are compared, because the name between the backquotes is not fixed by this
  // test.
  EXPECT_TRUE(refusal.starts_with("upload `") && refusal.ends_with("` is a project already"))
      << refusal;
  EXPECT_FALSE(std::filesystem::exists(r.folder() / "notes 3.txt"));
  // A cancelled upload leaves nothing staged.
  ASSERT_TRUE(r.op("upload_parts", r.ref(""), {{"upload", "u2"}, {"parts", {part}}}));
  EXPECT_EQ(*r.op("upload_cancel", r.ref(""), {{"upload", "u2"}}), Json::object());
  // A position of 0 means that the message starts with these words; what follows them is left
  // open.
  EXPECT_EQ(r.error("upload_add", r.ref(""), {{"upload", "u2"}}).find("there is no upload"), 0U);
  // What stays is the first upload's marker: no staged folder.
  for (const auto& entry :
       std::filesystem::directory_iterator(r.fx.x().engine->store()->root() / "uploads"))
    EXPECT_TRUE(entry.is_regular_file() && entry.path().extension() == ".done") << entry.path();
}

TEST(ResourceRouter, AFocusIsCheckedAndKeptForTheChatsNextTurn) {
  Router r;
  const Json ref = r.ref("", "project");
  // A missing key is an error, while a key holding null is a valid request that clears the focus,
  // as the end of this test shows.
  EXPECT_EQ(r.error("focus", ref, Json::object()), "focus is required");
  EXPECT_EQ(
      r.error("focus", ref,
              {{"focus", {{"surface", {{"kind_tag", "map"}}}, {"selection", {{"count", -1}}}}}}),
      "invalid selection number");
  const Json focus{{"surface", {{"kind_tag", "file"}, {"path", "a.md"}}},
                   {"selection", {{"text", "the second line"}}}};
  EXPECT_EQ(*r.op("focus", ref, {{"focus", focus}}), Json::object());
  const auto conv = r.fx.conv().conv_of(r.location()["session"].get<std::string>());
  ASSERT_TRUE(conv);
  // There are two levels: the outer one says whether a change is waiting, the inner one whether
  // that change sets a focus. Taking it removes it, so the later take sees only the change sent in
  // between.
  const PendingFocus kept = conv->take_focus();
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->surface->path, "a.md");
  EXPECT_EQ(*r.op("focus", ref, {{"focus", nullptr}}), Json::object());
  const PendingFocus cleared = conv->take_focus();
  // The clearing must arrive as a change of its own, outer set and inner empty. An empty outer
  // value would mean that nothing had changed and the old focus stays.
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(*cleared);
}

// A command tells the page the chat's new summary, also while a focus change waits for the
// chat's next turn.
TEST(ResourceRouter, ACommandSendsTheSummaryAlsoWhileAFocusChangeWaits) {
  Router r;
  // Counts the summaries in the host's replay from its start. The number only grows as events are
  // added, so the test compares it with an earlier count; without a replay it is zero.
  const auto summaries = [&] {
    std::size_t n = 0;
    if (auto kept = r.host().replay_after(0))
      for (const auto& e : *kept) n += (*e).value("kind", "") == "summary" ? 1 : 0;
    return n;
  };
  const Json focus{{"surface", {{"kind_tag", "file"}, {"path", "a.md"}}}};
  ASSERT_TRUE(r.op("focus", r.ref("", "project"), {{"focus", focus}}));
  // Taken after the focus call, so that a summary sent by that call is not credited to the
  // command.
  const std::size_t before = summaries();
  ASSERT_TRUE(call_host(r.host(), "command", Json{{"line", "/help"}}));
  EXPECT_EQ(summaries(), before + 1);
  (void)r.fx.conv().conv_of(r.location()["session"].get<std::string>())->take_focus();
  // The same command again, now that the waiting focus has been taken; both cases must add exactly
  // one summary.
  ASSERT_TRUE(call_host(r.host(), "command", Json{{"line", "/help"}}));
  EXPECT_EQ(summaries(), before + 2);
}

}  // namespace
}  // namespace vok_host::testing

namespace vok_host::testing {
namespace {

// A paired device changes the project's files as the person does, except in the protected
// folders (the version history's config and hooks, the editors' and the runtime's settings),
// whether it names them, reaches them through a link or brings them in an upload; the owner
// still may.
TEST(ResourceRouter, APairedDeviceChangesNoFileInAProtectedFolder) {
  Router r;
  r.put(".git/config", "[core]\n");
  r.put("notes.md", "n");
  std::filesystem::create_directory_symlink(r.folder() / ".git", r.folder() / "g");
  const std::string refused =
      ": files in .git and the other protected folders are changed on "
      "this computer";
  // The name itself, another letter case, a link that leads there, a folder nested in one that
  // does not exist, and a further protected name. The missing parents show that this check comes
  // before the one for a missing folder.
  for (const std::string path : {".git/config", ".GIT/hooks/pre-commit", "g/config",
                                 "sub/.vscode/tasks.json", ".github/workflows/x.yml"}) {
    // The message repeats the path as it was sent: g/config is not replaced by the place the link
    // leads to.
    EXPECT_EQ(r.error("file_write", r.ref(path), Json{{"text", "x"}}, kRouterPhone),
              "a paired device may not change " + path + refused);
    EXPECT_EQ(r.error("file_edit", r.ref(path), Json{{"edits", Json::array()}}, kRouterPhone),
              "a paired device may not change " + path + refused);
  }
  std::ifstream config(r.folder() / ".git/config");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(config), {}), "[core]\n");
  EXPECT_TRUE(r.op("file_write", r.ref("notes.md"), Json{{"text", "m"}}, kRouterPhone));
  // The same file and operation as in the first refused case, so the caller alone makes the
  // difference.
  const auto owner_wrote = r.op("file_write", r.ref(".git/config"), Json{{"text", "[user]\n"}});
  EXPECT_TRUE(owner_wrote) << owner_wrote.error().message();

  // The protected folder sits below another one in the upload, so a check of the first path
  // segment alone would miss it.
  const Json part{{"path", "repo/.git/hooks/post-checkout"},
                  {"offset", 0},
                  {"data", vok_net::base64("#!/bin/sh")}};
  ASSERT_TRUE(r.op("upload_parts", r.ref(""), {{"upload", "u1"}, {"parts", {part}}}, kRouterPhone));
  // Staging is allowed and the refusal comes when the files would join the project. It names the
  // folder repo/.git, not the single file inside it.
  EXPECT_EQ(r.error("upload_add", r.ref(""), {{"upload", "u1"}}, kRouterPhone),
            "a paired device may not change repo/.git" + refused);
  EXPECT_FALSE(std::filesystem::exists(r.folder() / "repo"));
  // The refused add left the staged parts in place, so the owner can finish the same upload u1
  // without sending them again.
  EXPECT_TRUE(r.op("upload_add", r.ref(""), {{"upload", "u1"}}));
  EXPECT_TRUE(std::filesystem::exists(r.folder() / "repo/.git/hooks/post-checkout"));
}

}  // namespace
}  // namespace vok_host::testing
