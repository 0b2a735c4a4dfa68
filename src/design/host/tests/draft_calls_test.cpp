// The saved edit calls over a real point project: a saved edit sent whole, listed, opened and
// removed; one uploaded in two chunks, begun again, with a chunk sent twice and one that
// disagrees; a value that is not a saved edit refused before the records are opened; and each
// call's refusals of params in their order.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "host_fixture.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_design_drafts/payload/payload.hpp"
#include "vok_design_host/handlers/handlers.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_net/base64.hpp"

namespace design_host {

namespace {

// A saved edit of "d1" as the page keeps it: the design as it is, and a pending command.
Json saved_edit(const Store& store, const std::string& session) {
  // The location is built from the store's own runtime and project, so the host accepts it; a test
  // that needs a refusal changes one member of the result. The same arguments give an equal value
  // each time, which later comparisons rely on.
  vok_design_drafts::Draft draft;
  draft.location = {vok_interact::held::runtime_id(*store.engine()), store.project(), session};
  draft.document = model::empty_document("d1", "Home");
  draft.command = add_pages("c1", 0, {"a"});
  return *vok_core::json::to_value(draft);
}

// The steps share one store and build on each other: the list expects exactly the one edit saved
// before it, and the last refusals depend on the removal.
TEST(DesignDraftCalls, SavedListedOpenedAndRemoved) {
  Store store;
  Host host(store);
  const Json draft = saved_edit(store, "s1");
  EXPECT_EQ(host.call("reduzuv.design_draft_save", Json{{"draft_id", "e1"}, {"draft", draft}}),
            (Json{{"draft_id", "e1"}}));
  // The same saved edit again is stored once.
  EXPECT_EQ(host.call("reduzuv.design_draft_save", Json{{"draft_id", "e1"}, {"draft", draft}}),
            (Json{{"draft_id", "e1"}}));
  Json listed = host.call("reduzuv.design_draft_list");
  // An assertion, not an expectation, because the lines below index the first entry.
  ASSERT_EQ(listed["drafts"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["drafts"][0]["id"], "e1");
  EXPECT_EQ(listed["drafts"][0]["document_id"], "d1");
  EXPECT_EQ(listed["drafts"][0]["status"], "ready");
  // The members its declared answer names, in that order.
  std::vector<std::string> keys;
  for (const auto& [key, _] : listed["drafts"][0].items()) keys.push_back(key);
  // Sorted by name, "bytes" would come first, so this also fixes the order in which the answer is
  // written.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "document_id", "status", "bytes"}));
  // The iterator is compared with the end of a second declared() call, so both calls must give the
  // same underlying range.
  const auto declared = std::ranges::find(vok_design_host::declared(), "reduzuv.design_draft_list",
                                          &vok_host::HandlerDeclaration::name);
  ASSERT_NE(declared, vok_design_host::declared().end());
  // Kept in a local because the iterator found next points into it and is read two statements
  // later.
  const auto answer = declared->answer();
  const auto drafts = std::ranges::find(answer, "drafts", &vok_host::rows::ShapeMember::name);
  ASSERT_NE(drafts, answer.end());
  // Two adjacent raw literals join into one type text. A record still being uploaded has the
  // status "writing" here, while upload_begin answers "uploading".
  EXPECT_EQ(drafts->type, R"({ id: string; document_id: string; status: "writing" | "ready" | )"
                          R"("deleting"; bytes: number }[])");
  // One saved edit fits the page, so there is no cursor to go on from.
  EXPECT_TRUE(listed["next"].is_null());
  Json opened = host.call("reduzuv.design_draft_open", Json{{"draft_id", "e1"}});
  EXPECT_EQ(opened, (Json{{"draft", draft}}));
  // Another runtime's saved edit is not this one's.
  Json foreign = draft;
  // Only the runtime differs, and the identity "e2" is new, so a clash with the stored "e1" cannot
  // be the cause of the refusal. Any message passes; its words are not fixed here.
  foreign["location"]["runtime"] = std::string(32, '0');
  EXPECT_NE(host.failure("reduzuv.design_draft_save", Json{{"draft_id", "e2"}, {"draft", foreign}}),
            "");
  EXPECT_EQ(host.call("reduzuv.design_draft_remove", Json{{"draft_id", "e1"}}),
            (Json{{"removed", true}}));
  // Removing again is not a failure: it answers false, so a caller may repeat the call.
  EXPECT_EQ(host.call("reduzuv.design_draft_remove", Json{{"draft_id", "e1"}}),
            (Json{{"removed", false}}));
  EXPECT_EQ(host.call("reduzuv.design_draft_list")["drafts"], Json::array());
  // The store keeps a removed identity's record: it is there, and not ready.
  EXPECT_EQ(host.failure("reduzuv.design_draft_open", Json{{"draft_id", "e1"}}),
            "Saved edit needs recovery");
  // An identity never used gets a different message from a removed one, so a caller can tell the
  // two apart.
  EXPECT_EQ(host.failure("reduzuv.design_draft_open", Json{{"draft_id", "never"}}),
            "Saved edit is unavailable");
  // None of the calls above, refused or not, may leave an event behind.
  EXPECT_TRUE(host.events().empty());
}

TEST(DesignDraftCalls, UploadedInChunks) {
  Store store;
  Host host(store);
  // The saved edit's JSON padded with white space to one byte past a whole chunk.
  std::string payload = saved_edit(store, "s1").dump();
  // 1,048,577 is 1,048,576 + 1, so chunk 0 is full and chunk 1 holds a single space. White space
  // after a JSON value does not change what it parses to. The subtraction is unsigned and needs a
  // payload shorter than the target.
  payload.append(1'048'577 - payload.size(), ' ');
  // Taken after the padding, since the digest must cover the bytes as uploaded, spaces included.
  const std::string digest = vok_core::hash::sha256_hex(payload);
  const Json begin{
      {"draft_id", "u1"}, {"document_id", "d1"}, {"bytes", payload.size()}, {"sha256", digest}};
  EXPECT_EQ(host.call("reduzuv.design_draft_upload_begin", begin),
            (Json{{"draft_id", "u1"}, {"status", "uploading"}}));
  EXPECT_EQ(host.call("reduzuv.design_draft_upload_begin", begin)["status"], "uploading");
  // Returns the whole answer, so the same helper serves accepted chunks and, through the "error"
  // member, refused ones.
  const auto chunk = [&](std::uint64_t index, const std::string& bytes) {
    return host.call("reduzuv.design_draft_upload_chunk",
                     Json{{"draft_id", "u1"}, {"index", index}, {"data", vok_net::base64(bytes)}});
  };
  const std::string first = payload.substr(0, 1'048'576);
  // 1,048,576 bytes make 349,525 groups of three and one byte over: 349,526 groups of four
  // characters, or 1,398,104. The refusal test sends one character more to pass the limit.
  EXPECT_EQ(vok_net::base64(first).size(), 1'398'104u);
  EXPECT_EQ(chunk(0, first), (Json{{"draft_id", "u1"}, {"index", 0}}));
  EXPECT_EQ(chunk(0, first), (Json{{"draft_id", "u1"}, {"index", 0}}));
  // The reserved size gives chunks 0 and 1 only, so index 2 is out of range.
  EXPECT_EQ(chunk(2, " ").value("error", ""), "Saved edit upload is not accepting chunks");
  // Chunk 1 must hold exactly the remaining byte; two are refused.
  EXPECT_EQ(chunk(1, "  ").value("error", ""), "Invalid saved edit chunk size");
  EXPECT_EQ(host.failure("reduzuv.design_draft_open", Json{{"draft_id", "u1"}}),
            "Saved edit needs recovery");
  // Chunk 1 is still missing. The refusal leaves the upload open, as the next chunk is accepted.
  EXPECT_EQ(host.failure("reduzuv.design_draft_upload_finish", Json{{"draft_id", "u1"}}),
            "Saved edit upload is incomplete");
  EXPECT_EQ(chunk(1, " "), (Json{{"draft_id", "u1"}, {"index", 1}}));
  EXPECT_EQ(host.call("reduzuv.design_draft_upload_finish", Json{{"draft_id", "u1"}}),
            (Json{{"draft_id", "u1"}}));
  EXPECT_EQ(host.call("reduzuv.design_draft_upload_finish", Json{{"draft_id", "u1"}}),
            (Json{{"draft_id", "u1"}}));
  // Once finished, the same begin answers "ready", which tells a sender that nothing is left to
  // upload.
  EXPECT_EQ(host.call("reduzuv.design_draft_upload_begin", begin)["status"], "ready");
  // The size is right but the bytes differ from the JSON first sent, so the content is compared
  // even after the finish.
  EXPECT_EQ(chunk(0, std::string(1'048'576, ' ')).value("error", ""),
            "Saved edit chunk disagrees with its reservation");
  EXPECT_EQ(host.call("reduzuv.design_draft_open", Json{{"draft_id", "u1"}})["draft"],
            saved_edit(store, "s1"));
  // Another design, size or digest under the identity is refused.
  Json other = begin;
  // Only the size changes, 10 against 1,048,577; design and digest stay the same.
  other["bytes"] = 10;
  EXPECT_EQ(host.failure("reduzuv.design_draft_upload_begin", other),
            "Saved edit identity was already used");
}

TEST(DesignDraftCalls, RefuseParamsInTheirOrder) {
  Store store;
  Host host(store);
  struct Case {
    const char* call;
    Json params;
    std::string failure;
  };
  // Well formed, so the case of 134,217,729 bytes fails on size alone: 128 chunks of 1,048,576 are
  // 134,217,728, one less.
  const std::string digest(64, 'a');
  // Each case passes the checks before the one it names, so its message shows the order. Index
  // 4,294,967,296 is 2^32, one past 32 bits. "QR==" leaves the unused bits 0001 set, while "QQ=="
  // leaves them zero, decodes to one byte and gets as far as the upload lookup. Upper-case hex is
  // refused for an upload but accepted for an asset. No case stores anything, so the "unavailable"
  // answers hold in any order.
  const std::vector<Case> cases = {
      {"reduzuv.design_draft_save", Json::array(), "Saved edit identity is required"},
      {"reduzuv.design_draft_save", Json{{"draft_id", "e1"}}, "Saved edit is required"},
      {"reduzuv.design_draft_save", Json{{"draft_id", "e 1"}, {"draft", saved_edit(store, "s")}},
       "Invalid saved edit identity"},
      {"reduzuv.design_draft_upload_begin", Json{{"draft_id", "u"}}, "Design identity is required"},
      {"reduzuv.design_draft_upload_begin",
       Json{{"draft_id", "u"}, {"document_id", "d1"}, {"bytes", -1}}, "Upload size is required"},
      {"reduzuv.design_draft_upload_begin",
       Json{{"draft_id", "u"}, {"document_id", "d1"}, {"bytes", 5}, {"sha256", "abc"}},
       "Upload digest is required"},
      {"reduzuv.design_draft_upload_begin",
       Json{{"draft_id", "u"},
            {"document_id", "d1"},
            {"bytes", 5},
            {"sha256", std::string(64, 'A')}},
       "Invalid saved edit upload"},
      {"reduzuv.design_draft_upload_begin",
       Json{{"draft_id", "u"}, {"document_id", "d1"}, {"bytes", 134'217'729}, {"sha256", digest}},
       "Invalid saved edit upload"},
      {"reduzuv.design_draft_upload_chunk",
       Json{{"draft_id", "u"}, {"index", 4'294'967'296}, {"data", ""}}, "Chunk index is invalid"},
      {"reduzuv.design_draft_upload_chunk", Json{{"draft_id", "u"}, {"index", 1.5}, {"data", ""}},
       "Chunk index is invalid"},
      {"reduzuv.design_draft_upload_chunk", Json{{"draft_id", "u"}, {"index", 0}},
       "Chunk data is required"},
      {"reduzuv.design_draft_upload_chunk",
       Json{{"draft_id", "u"}, {"index", 0}, {"data", std::string(1'398'105, 'A')}},
       "Chunk exceeds its size limit"},
      {"reduzuv.design_draft_upload_chunk", Json{{"draft_id", "u"}, {"index", 0}, {"data", "QR=="}},
       "Chunk data is not standard base64"},
      {"reduzuv.design_draft_upload_chunk", Json{{"draft_id", "u"}, {"index", 0}, {"data", "QQ=="}},
       "Saved edit upload is unavailable"},
      {"reduzuv.design_draft_list", Json{{"after", nullptr}}, "Invalid page cursor"},
      {"reduzuv.design_draft_list", Json{{"limit", 0}}, "Invalid page size"},
      {"reduzuv.design_draft_list", Json{{"limit", 51}}, "Invalid page size"},
      {"reduzuv.design_draft_list", Json{{"after", "x"}}, "Invalid saved edit page"},
      {"reduzuv.design_draft_asset", Json{{"draft_id", "e"}}, "Asset path is required"},
      {"reduzuv.design_draft_asset", Json{{"draft_id", "e"}, {"path", "a.png"}},
       "Asset digest is required"},
      {"reduzuv.design_draft_asset",
       Json{{"draft_id", "e"}, {"path", "a.png"}, {"digest", std::string(63, 'a')}},
       "Invalid asset digest"},
      {"reduzuv.design_draft_asset",
       Json{{"draft_id", "e"}, {"path", "a.png"}, {"digest", std::string(64, 'g')}},
       "Invalid asset digest"},
      {"reduzuv.design_draft_asset",
       Json{{"draft_id", "e"}, {"path", "a.png"}, {"digest", std::string(64, 'A')}},
       "Saved edit is unavailable"},
      {"reduzuv.design_draft_remove", Json{{"draft_id", 3}}, "Saved edit identity is required"},
      {"reduzuv.design_draft_open", Json::object(), "Saved edit identity is required"},
      {"reduzuv.design_draft_upload_finish", Json{{"draft_id", "none"}},
       "Saved edit upload is unavailable"},
  };
  // The params are cut to 200 characters because one case carries over a million.
  for (const Case& c : cases)
    EXPECT_EQ(host.failure(c.call, c.params), c.failure)
        << c.call << " " << c.params.dump().substr(0, 200);
}

// A value that is not a saved edit is refused as such before the project's records are
// opened: with a record source that cannot be opened, the reader's message is the answer; a
// saved edit that reads still meets the record source's failure.
TEST(DesignDraftCalls, ReadsTheSavedEditBeforeOpeningTheRecords) {
  Store store;
  Host host(store);
  const std::filesystem::path root = store.store()->root();
  // Group and others gain access, which makes the store refuse to open.
  ASSERT_EQ(::chmod(root.c_str(), 0775), 0);
  const std::string malformed = host.failure("reduzuv.design_draft_save",
                                             Json{{"draft_id", "e1"}, {"draft", Json::object()}});
  const std::string readable = host.failure(
      "reduzuv.design_draft_save", Json{{"draft_id", "e1"}, {"draft", saved_edit(store, "s1")}});
  // Restored before the answers are checked: no assertion stands between the two mode changes, so
  // a failed one cannot leave the directory open.
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  // Finding the prefix at position 0 is a starts-with test; the reader's detail after it is left
  // free.
  EXPECT_EQ(malformed.rfind("Invalid saved edit: ", 0), 0u) << malformed;
  EXPECT_EQ(readable, "Runtime store is not private");
  // The same call now succeeds, so the mode alone caused the failure above.
  EXPECT_EQ(host.call("reduzuv.design_draft_save",
                      Json{{"draft_id", "e1"}, {"draft", saved_edit(store, "s1")}}),
            (Json{{"draft_id", "e1"}}));
}

}  // namespace

}  // namespace design_host
