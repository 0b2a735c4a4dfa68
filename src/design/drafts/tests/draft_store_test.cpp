// The saved-edit store on a real store: the size and charge rules, reserving against the
// quota, chunk batches and their checks, saving with a retained asset, loading, listing,
// removal giving the charge back, a removal stopped halfway and continued, identities and
// bytes shaped like credentials kept as given, a save stopped by a replaced workspace and
// resumed, the quota recomputed after a foreign change, a full project refusing a new saved
// edit while keeping unfinished ones, and the chunked upload's states.
#include "vok_design_drafts/store/draft_store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "draft_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_design/atomic/project_lock.hpp"
#include "vok_test/raw_sql.hpp"

namespace drafts_test {
namespace {

d::Reservation reservation_of(const DraftProject& f, const std::string& id, std::size_t padding) {
  auto draft = read_test_draft(draft_json("doc-1", padding));
  EXPECT_TRUE(draft);
  auto r = f.drafts->record_for(id, *draft);
  EXPECT_TRUE(r) << message_of(r);
  return *r;
}

TEST(DraftRecords, SizesChargesAndClock) {
  struct Count {
    std::uint64_t length;
    std::uint32_t chunks;
  };
  for (const Count c : {Count{0, 0}, Count{1048576, 1}, Count{1048577, 2}, Count{2500000, 3}})
    EXPECT_EQ(*d::chunk_count(c.length), c.chunks) << c.length;
  EXPECT_EQ(*d::chunk_count(d::kMostCountableLength), 4294967295u);
  EXPECT_EQ(message_of(d::chunk_count(d::kMostCountableLength + 1)), "Saved edit exceeds limits");

  struct Charge {
    std::uint64_t total, chunks, charge;
  };
  for (const Charge c :
       {Charge{0, 0, 4096}, Charge{1, 1, 8204}, Charge{3, 1, 8204}, Charge{4, 1, 8208}})
    EXPECT_EQ(*d::charged_bytes(c.total, c.chunks), c.charge) << c.total;
  EXPECT_EQ(message_of(d::charged_bytes(d::kMostDraftBytes, 0)),
            "Saved edit exceeds storage limit");
  EXPECT_EQ(message_of(d::charged_bytes(UINT64_MAX, UINT64_MAX)),
            "Saved edit exceeds storage limit");

  EXPECT_EQ(*d::next_watch_epoch(9223372036854775802ull, 4), 9223372036854775806ull);
  EXPECT_EQ(message_of(d::next_watch_epoch(9223372036854775802ull, 5)),
            "Saved edit capacity is exhausted");
  EXPECT_EQ(*d::chunk_key("p", "e", 7), *cs::record_id({"p", "e", "7"}));

  // The record forms: a tombstone, a data chunk, and a reservation refusing an extra key.
  EXPECT_EQ(*vok_core::json::to_text(d::Chunk{d::ChunkDeleted{}}), R"({"state":"deleted"})");
  EXPECT_EQ(*vok_core::json::to_text(d::data_chunk("abc")),
            R"({"state":"data","digest":")" + d::digest("abc") + R"(","bytes":3,"data":"YWJj"})");
  EXPECT_FALSE(vok_core::json::from_text<d::Chunk>(R"({"state":"deleted","bytes":1})"));
  d::Reservation r;
  auto text = *vok_core::json::to_text(r);
  EXPECT_TRUE(vok_core::json::from_text<d::Reservation>(text));
  EXPECT_FALSE(
      vok_core::json::from_text<d::Reservation>(text.substr(0, text.size() - 1) + ",\"x\":1}"));
}

TEST(DraftStore, ReservesAgainstTheQuota) {
  DraftProject f;
  const d::Quota fresh = f.quota();
  EXPECT_EQ(fresh.generation, 0u);
  EXPECT_EQ(fresh.watch_epoch, 2u);
  EXPECT_EQ(fresh.active, 0u);

  const d::Reservation r = reservation_of(f, "edit-1", 10);
  auto first = f.drafts->reserve(r);
  ASSERT_TRUE(first) << message_of(first);
  EXPECT_TRUE(first->second);
  auto again = f.drafts->reserve(r);
  ASSERT_TRUE(again) << message_of(again);
  EXPECT_FALSE(again->second);
  EXPECT_EQ(again->first, first->first);
  const d::Quota charged = f.quota();
  EXPECT_EQ(charged.active, 1u);
  EXPECT_EQ(charged.reserved_bytes, r.quota_bytes);
  EXPECT_EQ(charged.watch_epoch, 4u);  // quota and draft record both new

  EXPECT_EQ(message_of(f.drafts->reserve(reservation_of(f, "edit-1", 11))),
            "Saved edit identity was already used");
  // A chunk batch that breaks its limits.
  auto workspace = *f.source->workspace().open(f.p);
  const std::string mib(d::kChunkBytes, 'a');
  struct Bad {
    const char* what;
    d::ChunkBatch batch;
  };
  d::ChunkBatch many;
  for (std::uint32_t i = 0; i < 65; ++i) many.chunks.emplace_back(0, "a");
  const Bad bad[] = {{"65 chunks", many},
                     {"an empty chunk", {{{0, ""}}, 0}},
                     {"more than 1 MiB in all", {{{0, mib}, {0, "b"}}, mib.size() + 1}},
                     {"an index past the reservation", {{{1, "a"}}, 1}}};
  for (const Bad& b : bad)
    EXPECT_EQ(message_of(f.drafts->chunks().write(first->first, b.batch, workspace)),
              "Invalid saved edit chunks")
        << b.what;
  EXPECT_EQ(message_of(f.drafts->ready("edit-1")), "Saved edit needs recovery");
  EXPECT_EQ(message_of(f.drafts->ready("edit-2")), "Saved edit is unavailable");
  EXPECT_EQ(message_of(f.drafts->reservation("bad/id")), "Invalid saved edit identity");

  // Another holder of the project's guard; a batch out of its bounds is refused before the
  // guard is asked for.
  {
    auto held = f.source->lock_project(f.p);
    ASSERT_TRUE(held);
    EXPECT_EQ(message_of(f.drafts->reserve(reservation_of(f, "edit-3", 1))), "Project is busy");
    for (const Bad& b : bad)
      EXPECT_EQ(message_of(f.drafts->chunks().write(first->first, b.batch, workspace)),
                "Invalid saved edit chunks")
          << b.what;
    EXPECT_EQ(message_of(f.drafts->chunks().write(first->first, {{{0, "a"}}, 1}, workspace)),
              "Project is busy");
  }
}

// A stored draft record reads only while it keeps every rule of a reservation; a record of
// the same kind and id in another scope is not seen.
// A reservation is written with exactly its twelve keys, in their order, and read from them;
// a record of an earlier build, which also holds "reserved_ms", reads as the same reservation
// and is written back without it.
TEST(DraftRecords, AReservationHasTwelveKeysAndReadsAnEarlierBuildsRecord) {
  namespace json = vok_core::json;
  d::Reservation r;
  r.project = "p";
  r.runtime = "runtime-1";
  r.draft_id = "edit-1";
  r.document_id = "doc-1";
  r.request_digest = std::string(64, 'a');
  r.json_bytes = 10;
  r.total_bytes = 10;
  r.quota_bytes = 8216;
  r.chunks = 1;
  const std::string twelve =
      R"({"version":1,"project":"p","runtime":"runtime-1","draft_id":"edit-1",)"
      R"("document_id":"doc-1","request_digest":")" +
      std::string(64, 'a') +
      R"(","json_bytes":10,"total_bytes":10,"quota_bytes":8216,"chunks":1,"ingest":false,)"
      R"("status":"writing"})";
  EXPECT_EQ(*json::to_text(r), twelve);
  const auto with = [&](std::string_view members) {
    return twelve.substr(0, twelve.size() - 1) + "," + std::string(members) + "}";
  };
  const struct {
    std::string text;
    std::string failure;  // empty: reads as `r`
  } cases[] = {
      {twelve, ""},
      {with(R"("reserved_ms":1000000)"), ""},
      {R"({"reserved_ms":7,)" + twelve.substr(1), ""},
      {with(R"("reserved_ms":1,"reserved_ms":2)"), "duplicate field `reserved_ms`"},
      {with(R"("reserved_ms":"soon")"), "invalid type: string \"soon\", expected u64"},
      {with(R"("x":1)"), "unknown field `x`"},
  };
  for (const auto& c : cases) {
    const auto read = json::from_text<d::Reservation>(c.text);
    if (c.failure.empty()) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().message();
      EXPECT_EQ(*read, r) << c.text;
      EXPECT_EQ(*json::to_text(*read), twelve);
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_TRUE(read.error().message().starts_with(c.failure)) << read.error().message();
    }
  }
  // From a parsed value too, as the store hands the record over.
  const auto value = json::from_text<json::Value>(with(R"("reserved_ms":5)"));
  ASSERT_TRUE(value);
  const auto from_value = json::from_value<d::Reservation>(*value);
  ASSERT_TRUE(from_value) << from_value.error().message();
  EXPECT_EQ(*from_value, r);
}

// Each record is read as an object; the same field values as an array are refused, from text
// and from a parsed value alike, while the object form beside them reads.
TEST(DraftRecords, RecordsReadOnlyAsObjects) {
  namespace json = vok_core::json;
  const std::string digest(64, 'a');
  const std::string reservation_fields =
      R"(1,"p","runtime-1","edit-1","doc-1",")" + digest + R"(",10,10,8216,1,false,"writing")";
  const auto read_both = [](auto tag, const std::string& text) -> std::string {
    using T = typename decltype(tag)::type;
    const auto from_text = json::from_text<T>(text);
    const auto value = json::from_text<json::Value>(text);
    EXPECT_TRUE(value) << text;
    const auto from_value = json::from_value<T>(*value);
    EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
    if (from_text) return "";
    EXPECT_EQ(from_text.error().message(), from_value.error().message()) << text;
    return from_text.error().message();
  };
  const struct {
    std::string kind;
    std::string text;
    std::string failure;  // empty: reads
  } cases[] = {
      {"reservation", "[" + reservation_fields + "]",
       "invalid type: sequence, expected struct Reservation"},
      {"quota",
       R"({"version":1,"project":"p","runtime":"runtime-1","generation":2,)"
       R"("watch_epoch":4,"reserved_bytes":8216,"active":1})",
       ""},
      {"quota", R"([1,"p","runtime-1",2,4,8216,1])",
       "invalid type: sequence, expected struct Quota"},
      {"chunk", R"({"state":"data","digest":")" + digest + R"(","bytes":1,"data":"YQ=="})", ""},
      {"chunk", R"(["data",")" + digest + R"(",1,"YQ=="])",
       "invalid type: sequence, expected internally tagged enum Chunk"},
      {"chunk", R"({"state":"deleted"})", ""},
      {"chunk", R"(["deleted"])", "invalid type: sequence, expected internally tagged enum Chunk"},
  };
  for (const auto& c : cases) {
    std::string failure;
    if (c.kind == "reservation")
      failure = read_both(std::type_identity<d::Reservation>{}, c.text);
    else if (c.kind == "quota")
      failure = read_both(std::type_identity<d::Quota>{}, c.text);
    else
      failure = read_both(std::type_identity<d::Chunk>{}, c.text);
    EXPECT_EQ(failure, c.failure) << c.kind << " " << c.text;
  }
}

TEST(DraftStore, ReadsOnlyReservationsThatKeepTheirRules) {
  using Json = nlohmann::json;
  DraftProject f;
  const d::Reservation r = reservation_of(f, "edit-1", 10);
  ASSERT_TRUE(f.drafts->reserve(r));
  const std::string id = *d::draft_record_id(f.p, "edit-1");
  const std::string scope = d::draft_scope(f.p);
  const Json original =
      Json::parse((*vok_core::json::to_text(**f.store->records().get(d::kDraftRecordKind, id))));
  const auto stored_as = [&](const Json& j) {
    EXPECT_TRUE(
        f.store->records().put(d::kDraftRecordKind, id, scope,
                               *vok_core::json::from_text<vok_core::json::Value>(j.dump())));
    return message_of(f.drafts->reservation("edit-1"));
  };
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string failure;
  };
  const std::string invalid = "Invalid saved edit record";
  const std::vector<Case> cases = {
      {"an upload marked ready", [](Json& j) { j["ingest"] = true, j["status"] = "ready"; },
       invalid},
      {"another runtime's", [](Json& j) { j["runtime"] = "runtime-2"; }, invalid},
      {"another version", [](Json& j) { j["version"] = 2; }, invalid},
      {"another charge", [](Json& j) { j["quota_bytes"] = j["quota_bytes"].get<int>() + 1; },
       invalid},
      {"no JSON bytes", [](Json& j) { j["json_bytes"] = 0; }, invalid},
      {"too many chunks", [](Json& j) { j["chunks"] = 70'129; }, invalid},
      {"an upper-case digest", [](Json& j) { j["request_digest"] = std::string(64, 'A'); },
       invalid},
      {"a design that is no identity", [](Json& j) { j["document_id"] = "a/b"; }, invalid},
      {"an extra key", [](Json& j) { j["x"] = 1; }, invalid + ": "},
      {"no ingest", [](Json& j) { j.erase("ingest"); }, invalid + ": "},
      {"4,097 bytes and more", [](Json& j) { j["document_id"] = std::string(4'000, 'd'); },
       "record exceeds its read limit"},
  };
  for (const Case& c : cases) {
    Json changed = original;
    c.change(changed);
    const std::string failure = stored_as(changed);
    if (c.failure.ends_with(": "))
      EXPECT_TRUE(failure.starts_with(c.failure)) << c.what << ": " << failure;
    else
      EXPECT_EQ(failure, c.failure) << c.what;
  }
  // A record of an earlier build, with its "reserved_ms", is the same reservation.
  Json earlier = original;
  earlier["reserved_ms"] = 1'000'000;
  ASSERT_EQ(stored_as(earlier), "");
  EXPECT_EQ(f.drafts->reservation("edit-1").value()->value, r);
  ASSERT_EQ(stored_as(original), "");
  // Read by another runtime.
  const d::DraftStore other(*f.source, "runtime-2");
  EXPECT_EQ(message_of(other.reservation("edit-1")), invalid);
  // The same kind and id under another project's scope.
  const std::string elsewhere = *d::draft_record_id(f.p, "edit-2");
  ASSERT_TRUE(
      f.store->records().put(d::kDraftRecordKind, elsewhere, "design-draft-elsewhere",
                             *vok_core::json::from_text<vok_core::json::Value>(original.dump())));
  auto absent = f.drafts->reservation("edit-2");
  ASSERT_TRUE(absent) << message_of(absent);
  EXPECT_FALSE(*absent);
}

// A batch that finds the records other than it read them writes nothing.
TEST(DraftStore, WritesNothingOverRecordsThatChanged) {
  DraftProject f;
  // A chunk record in a scope that never held a quota: the first reservation is not applied.
  ASSERT_TRUE(f.store->records().put(d::kChunkKind, *d::chunk_key(f.p, "stray", 0),
                                     d::draft_scope(f.p),
                                     *vok_core::json::to_value(d::data_chunk("a"))));
  EXPECT_EQ(message_of(f.drafts->reserve(reservation_of(f, "edit-1", 10))),
            "Saved edit changed; retry");
  EXPECT_FALSE(*f.drafts->reservation("edit-1"));
  EXPECT_EQ(f.quota().active, 0u);

  DraftProject g;
  const auto reserved = g.drafts->reserve(reservation_of(g, "edit-1", 10));
  ASSERT_TRUE(reserved) << message_of(reserved);
  auto workspace = *g.source->workspace().open(g.p);
  const d::ChunkBatch one{{{0, "a"}}, 1};
  d::Reservation moved = reserved->first;
  moved.request_digest = d::digest("other content");
  EXPECT_EQ(message_of(g.drafts->chunks().write(moved, one, workspace)),
            "Saved edit changed; retry");
  moved = reserved->first;
  moved.draft_id = "edit-9";
  EXPECT_EQ(message_of(g.drafts->chunks().write(moved, one, workspace)), "Saved edit is missing");
  EXPECT_FALSE(*g.drafts->chunks().read("edit-1", 0));
}

TEST(DraftStore, BlocksAreCutIntoChunkBatches) {
  DraftProject f;
  std::string bytes(2'500'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  d::ValidatedDraft draft{bytes, "doc-1", {}, 0, {}};
  auto r = f.drafts->reserve(*f.drafts->record_for("big", draft));
  ASSERT_TRUE(r) << message_of(r);
  auto workspace = *f.source->workspace().open(f.p);
  d::ChunkBatch batch;
  auto next = f.drafts->chunks().write_block(r->first, 0, bytes, workspace, batch);
  ASSERT_TRUE(next) << message_of(next);
  EXPECT_EQ(*next, 3u);
  // Chunks 0 and 1 went out alone; the short last one waits in the batch.
  ASSERT_EQ(batch.chunks.size(), 1u);
  EXPECT_EQ(batch.chunks[0].first, 2u);
  EXPECT_EQ(batch.chunks[0].second.size(), 402'848u);
  EXPECT_TRUE(*f.drafts->chunks().read("big", 1));
  EXPECT_FALSE(*f.drafts->chunks().read("big", 2));
  ASSERT_TRUE(f.drafts->chunks().write(r->first, batch, workspace));
  // Written again with the same bytes: nothing to do; with others: refused.
  EXPECT_TRUE(f.drafts->chunks().write(r->first, batch, workspace));
  batch.chunks[0].second[0] ^= 1;
  EXPECT_EQ(message_of(f.drafts->chunks().write(r->first, batch, workspace)),
            "Saved edit chunk disagrees with its reservation");
  auto block = f.drafts->chunks().retained_block("big", 0, bytes.size(), d::digest(bytes));
  ASSERT_TRUE(block) << message_of(block);
  ASSERT_TRUE(*block);
  EXPECT_EQ(**block, bytes);

  // A stored chunk altered to other valid base64 of the same length.
  const std::string id = *d::chunk_key(f.p, "big", 2);
  auto stored = f.store->records().get(d::kChunkKind, id);
  ASSERT_TRUE(stored && *stored);
  auto changed = **stored;
  std::string data = changed["data"].get<std::string>();
  data[0] = data[0] == 'A' ? 'B' : 'A';
  changed["data"] = data;
  ASSERT_TRUE(f.store->records().put(d::kChunkKind, id, d::draft_scope(f.p), changed));
  EXPECT_EQ(message_of(f.drafts->chunks().read("big", 2)), "Saved edit chunk content changed");
  ASSERT_TRUE(f.store->records().put(
      d::kChunkKind, id, d::draft_scope(f.p),
      *vok_core::json::from_text<vok_core::json::Value>(R"({"state":"deleted"})")));
  EXPECT_EQ(message_of(f.drafts->chunks().read("big", 2)), "Saved edit was removed");
  // The same record in another scope is not seen.
  EXPECT_FALSE(*f.drafts->chunks().read("big", 5));
}

TEST(DraftStore, SavesLoadsListsAndRemoves) {
  DraftProject f;
  const d::Quota start = f.quota();
  const std::string image(1'500'000, 'i');
  const auto listed = nlohmann::json::array({f.asset(image)});
  auto draft = *read_test_draft(draft_json("doc-1", 100, listed));
  ASSERT_EQ(message_of(f.drafts->save("edit-1", draft)), "");
  ASSERT_EQ(message_of(f.drafts->save("edit-1", draft)), "");  // the same content again
  auto loaded = f.drafts->load_validated("edit-1", kTestDrafts);
  ASSERT_TRUE(loaded) << message_of(loaded);
  EXPECT_EQ(loaded->first.json, draft.json);
  EXPECT_EQ(loaded->second.status, d::DraftStatus::ready);
  EXPECT_EQ(loaded->second.chunks, 3u);  // the JSON's one chunk and the image's two
  EXPECT_EQ(*f.drafts->asset("edit-1", listed[0]["path"].get<std::string>(), d::digest(image),
                             kTestDrafts),
            image);
  EXPECT_EQ(message_of(f.drafts->asset("edit-1", listed[0]["path"].get<std::string>(),
                                       d::digest("x"), kTestDrafts)),
            "Saved asset is unavailable");

  auto page = f.drafts->list(std::nullopt, 50);
  ASSERT_TRUE(page) << message_of(page);
  ASSERT_EQ(page->drafts.size(), 1u);
  EXPECT_EQ(page->drafts[0], (d::DraftSummary{"edit-1", "doc-1", d::DraftStatus::ready,
                                              draft.json.size() + image.size()}));
  EXPECT_FALSE(page->next);
  auto one = f.drafts->list(std::nullopt, 1);
  ASSERT_TRUE(one);
  ASSERT_TRUE(one->next);
  EXPECT_TRUE(f.drafts->list(one->next, 1)->drafts.empty());
  for (const auto& [cursor, limit] : {std::pair<std::optional<std::string>, std::uint64_t>{{}, 0},
                                      {{}, 51},
                                      {std::string(63, 'a'), 1},
                                      {std::string(64, 'A'), 1}})
    EXPECT_EQ(message_of(f.drafts->list(cursor, limit)), "Invalid saved edit page");

  auto removed = f.drafts->remove("edit-1");
  ASSERT_TRUE(removed) << message_of(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(*f.drafts->remove("edit-1"));
  EXPECT_FALSE(*f.drafts->remove("never"));
  const d::Quota after = f.quota();
  EXPECT_EQ(after.reserved_bytes, start.reserved_bytes);
  EXPECT_EQ(after.active, start.active);
  EXPECT_TRUE(f.drafts->list(std::nullopt, 50)->drafts.empty());
  EXPECT_EQ(message_of(f.drafts->save("edit-1", draft)), "Saved edit identity was already used");
  // The removed saved edit keeps its record: it exists, and is not ready.
  EXPECT_EQ(message_of(f.drafts->load_validated("edit-1", kTestDrafts)),
            "Saved edit needs recovery");
  EXPECT_EQ(message_of(f.drafts->ready("edit-1")), "Saved edit needs recovery");
  EXPECT_EQ(message_of(f.drafts->ready("never")), "Saved edit is unavailable");
  for (std::uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(message_of(f.drafts->chunks().read("edit-1", i)), "Saved edit was removed");
}

// Identities of 1 to 128 letters, digits, '-' and '_'; an empty asset takes no chunk and is
// still proven by its digest; a 1-byte asset takes a whole chunk.
TEST(DraftStore, SavesUnderValidIdentitiesAndCountsEveryBlocksChunks) {
  DraftProject f;
  const auto plain = *read_test_draft(draft_json("doc-1", 10));
  for (const std::string& bad : {std::string(), std::string(129, 'e'), std::string("a.b"),
                                 std::string("a/b"), std::string("a b")})
    EXPECT_EQ(message_of(f.drafts->save(bad, plain)), "Invalid saved edit identity") << bad;
  EXPECT_EQ(message_of(f.drafts->save(std::string(128, 'e'), plain)), "");

  const auto empty = f.asset("");
  const auto one = f.asset("1");
  auto draft = *read_test_draft(draft_json("doc-1", 20, nlohmann::json::array({empty, one})));
  ASSERT_EQ(message_of(f.drafts->save("blocks", draft)), "");
  auto loaded = f.drafts->load_validated("blocks", kTestDrafts);
  ASSERT_TRUE(loaded) << message_of(loaded);
  EXPECT_EQ(loaded->second.chunks, 2u);  // the JSON's, none for the empty asset, the byte's
  EXPECT_EQ(
      *f.drafts->asset("blocks", empty["path"].get<std::string>(), d::digest(""), kTestDrafts), "");
  EXPECT_EQ(*f.drafts->asset("blocks", one["path"].get<std::string>(), d::digest("1"), kTestDrafts),
            "1");
  EXPECT_EQ(**f.drafts->chunks().read("blocks", 1), "1");
  // Saved again: confirmed, nothing written.
  ASSERT_EQ(message_of(f.drafts->save("blocks", draft)), "");
}

// A commit refused after the chunks went out (here: the quota's generation at its end) leaves
// the saved edit writing with every chunk stored, the last batch's included.
TEST(DraftStore, ACommitRefusedKeepsTheChunksWritten) {
  DraftProject f;
  const auto listed = nlohmann::json::array({f.asset("image")});
  const auto draft = *read_test_draft(draft_json("doc-1", 10, listed));
  ASSERT_TRUE(f.drafts->reserve(*f.drafts->record_for("edit-1", draft)));
  const std::string id = *d::quota_record_id(f.p);
  auto changed = **f.store->records().get(d::kQuotaKind, id);
  changed["generation"] = std::numeric_limits<std::uint64_t>::max() - 1;
  ASSERT_TRUE(f.store->records().put(d::kQuotaKind, id, d::draft_scope(f.p), changed));

  EXPECT_EQ(message_of(f.drafts->save("edit-1", draft)), "Saved edit capacity is exhausted");
  EXPECT_EQ(f.drafts->reservation("edit-1").value()->value.status, d::DraftStatus::writing);
  EXPECT_EQ(f.quota().generation, std::numeric_limits<std::uint64_t>::max());
  auto json = f.drafts->chunks().read("edit-1", 0);
  ASSERT_TRUE(json) << message_of(json);
  EXPECT_EQ(*json, draft.json);
  auto image = f.drafts->chunks().read("edit-1", 1);
  ASSERT_TRUE(image) << message_of(image);
  EXPECT_EQ(*image, "image");
}

// A removal stopped after its first batch (marked deleting, its first chunk a tombstone, the
// quota still charged) is continued by the next: the other chunks are replaced and the whole
// charge given back, in the batches a 1.4 MB chunk text allows (one each).
TEST(DraftStore, ARemovalStoppedHalfwayIsContinued) {
  DraftProject f;
  const d::Quota start = f.quota();
  auto draft = *read_test_draft(draft_json("doc-1", 2'500'000));
  ASSERT_EQ(message_of(f.drafts->save("edit-1", draft)), "");
  ASSERT_EQ(f.drafts->reservation("edit-1").value()->value.chunks, 3u);
  const std::string scope = d::draft_scope(f.p);
  const std::string record = *d::draft_record_id(f.p, "edit-1");
  auto stored = *f.store->records().get(d::kDraftRecordKind, record);
  ASSERT_TRUE(stored);
  auto deleting = *stored;
  deleting["status"] = "deleting";
  ASSERT_TRUE(f.store->records().put(d::kDraftRecordKind, record, scope, deleting));
  ASSERT_TRUE(f.store->records().put(
      d::kChunkKind, *d::chunk_key(f.p, "edit-1", 0), scope,
      *vok_core::json::from_text<vok_core::json::Value>(R"({"state":"deleted"})")));
  EXPECT_EQ(f.quota().active, 1u);
  EXPECT_EQ(message_of(f.drafts->load_validated("edit-1", kTestDrafts)),
            "Saved edit needs recovery");

  auto removed = f.drafts->remove("edit-1");
  ASSERT_TRUE(removed) << message_of(removed);
  EXPECT_TRUE(*removed);
  const d::Quota after = f.quota();
  EXPECT_EQ(after.reserved_bytes, start.reserved_bytes);
  EXPECT_EQ(after.active, start.active);
  EXPECT_EQ(f.drafts->reservation("edit-1").value()->value.status, d::DraftStatus::deleted);
  for (std::uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(message_of(f.drafts->chunks().read("edit-1", i)), "Saved edit was removed") << i;
  EXPECT_FALSE(*f.drafts->remove("edit-1"));
  EXPECT_EQ(message_of(f.drafts->save("edit-1", draft)), "Saved edit identity was already used");
}

// A removal marks the saved edit deleting in a commit of its own before any chunk is touched:
// a removal whose tombstones cannot be written leaves it deleting, its chunks as they were.
TEST(DraftStore, ARemovalMarksTheSavedEditDeletingBeforeItsChunks) {
  DraftProject f;
  auto draft = *read_test_draft(draft_json("doc-1", 100, nlohmann::json::array()));
  ASSERT_EQ(message_of(f.drafts->save("edit-1", draft)), "");
  ASSERT_EQ(vok_test::run_sql(f.store->root() / "meta.db",
                              "CREATE TRIGGER refuse_tombstones BEFORE INSERT ON records "
                              "WHEN NEW.kind = 'design.draft_chunk' "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                              "CREATE TRIGGER refuse_changes BEFORE UPDATE ON records "
                              "WHEN NEW.kind = 'design.draft_chunk' "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
            "");
  EXPECT_FALSE(f.drafts->remove("edit-1"));
  EXPECT_EQ(f.drafts->reservation("edit-1").value()->value.status, d::DraftStatus::deleting);
  EXPECT_TRUE(f.drafts->chunks().read("edit-1", 0));
  ASSERT_EQ(vok_test::run_sql(f.store->root() / "meta.db",
                              "DROP TRIGGER refuse_tombstones; DROP TRIGGER refuse_changes;"),
            "");
  // Taken up again, the removal finishes from where it stopped.
  auto removed = f.drafts->remove("edit-1");
  ASSERT_TRUE(removed) << message_of(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(f.drafts->reservation("edit-1").value()->value.status, d::DraftStatus::deleted);
}

// Identities and bytes that look like credentials to the store's scrubber: a saved edit named
// like a vendor token, of a design named like one, retaining an asset whose chunk text opens
// like an access key id. Each is kept as given, so it reads back, lists and is removed.
TEST(DraftStore, KeepsTextShapedLikeCredentialsAsGiven) {
  DraftProject f;
  const d::Quota start = f.quota();
  // Base64 "AKIA" followed by twenty "A"s: the 18 bytes 00 A2 00 and fifteen zeros.
  std::string image(3000, '\0');
  image[1] = static_cast<char>(0xA2);
  const auto listed = nlohmann::json::array({f.asset(image)});
  const std::string id = "sk-" + std::string(24, 'a');
  const std::string document = "ghp_" + std::string(24, 'b');
  auto draft = *read_test_draft(draft_json(document, 10, listed));
  ASSERT_EQ(message_of(f.drafts->save(id, draft)), "");
  auto loaded = f.drafts->load_validated(id, kTestDrafts);
  ASSERT_TRUE(loaded) << message_of(loaded);
  EXPECT_EQ(loaded->first.json, draft.json);
  EXPECT_EQ(loaded->second.document_id, document);
  auto asset =
      f.drafts->asset(id, listed[0]["path"].get<std::string>(), d::digest(image), kTestDrafts);
  ASSERT_TRUE(asset) << message_of(asset);
  EXPECT_EQ(*asset, image);
  auto page = f.drafts->list(std::nullopt, 50);
  ASSERT_TRUE(page) << message_of(page);
  ASSERT_EQ(page->drafts.size(), 1u);
  EXPECT_EQ(page->drafts[0].id, id);
  auto removed = f.drafts->remove(id);
  ASSERT_TRUE(removed) << message_of(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(f.quota().reserved_bytes, start.reserved_bytes);
}

// A saved edit whose asset left the workspace copies it from the first ready checkpoint it
// lists; checkpoints absent or still being written are passed over, one of another design or
// the saved edit itself refused before anything is reserved.
TEST(DraftStore, CopiesAnAssetFromTheFirstReadyCheckpointOfItsDesign) {
  DraftProject f;
  const std::string image(3000, 'i');
  const auto listed = nlohmann::json::array({f.asset(image)});
  for (const auto& [id, document] :
       {std::pair{"cp-1", "doc-1"}, std::pair{"cp-2", "doc-1"}, std::pair{"elsewhere", "doc-2"}})
    ASSERT_EQ(message_of(f.drafts->save(id, *read_test_draft(draft_json(document, 10, listed)))),
              "")
        << id;
  ASSERT_TRUE(f.drafts->reserve(reservation_of(f, "writing-1", 5)));
  std::filesystem::remove(*f.source->workspace().path() / listed[0]["path"].get<std::string>());
  // The asset's chunk of "cp-1" replaced by a tombstone: copying from it would fail.
  ASSERT_TRUE(f.store->records().put(
      d::kChunkKind, *d::chunk_key(f.p, "cp-1", 1), d::draft_scope(f.p),
      *vok_core::json::from_text<vok_core::json::Value>(R"({"state":"deleted"})")));

  auto draft = *read_test_draft(draft_json("doc-1", 20, listed));
  draft.asset_checkpoints = {"self"};
  EXPECT_EQ(message_of(f.drafts->save("self", draft, kTestDrafts)),
            "An edit cannot reference itself as an asset checkpoint");
  EXPECT_FALSE(*f.drafts->reservation("self"));
  draft.asset_checkpoints = {"elsewhere", "cp-2"};
  EXPECT_EQ(message_of(f.drafts->save("later", draft, kTestDrafts)),
            "Asset checkpoint belongs to another design");
  draft.asset_checkpoints = {"never-saved", "writing-1", "cp-2", "cp-1"};
  ASSERT_EQ(message_of(f.drafts->save("later", draft, kTestDrafts)), "");
  EXPECT_EQ(*f.drafts->asset("later", listed[0]["path"].get<std::string>(), d::digest(image),
                             kTestDrafts),
            image);
  // Listed first, the checkpoint whose chunk is gone is the one copied from.
  draft = *read_test_draft(draft_json("doc-1", 30, listed));
  draft.asset_checkpoints = {"cp-1", "cp-2"};
  EXPECT_EQ(message_of(f.drafts->save("last", draft, kTestDrafts)), "Saved edit was removed");

  // Removed by another caller while it reads its checkpoint: its commit finds the record
  // changed and marks nothing ready.
  draft = *read_test_draft(draft_json("doc-1", 40, listed));
  draft.asset_checkpoints = {"cp-2"};
  bool raced = false;
  const d::DraftValidator removing = [&](std::string_view json) {
    if (!raced) {
      raced = true;
      auto removed = f.drafts->remove("raced");
      EXPECT_TRUE(removed && *removed) << message_of(removed);
    }
    return read_test_draft(json);
  };
  EXPECT_EQ(message_of(f.drafts->save("raced", draft, removing)), "Saved edit changed; retry");
  EXPECT_TRUE(raced);
  EXPECT_EQ(f.drafts->reservation("raced").value()->value.status, d::DraftStatus::deleted);
}

// The workspace replaced while a save reads its assets (here from within the check of the
// asset checkpoint it copies from): the save stops before writing a chunk, and resumes to the
// whole saved edit once the workspace is back.
TEST(DraftStore, ASaveStopsWhenTheWorkspaceIsReplacedMidway) {
  DraftProject f;
  const std::string image(3000, 'i');
  const auto listed = nlohmann::json::array({f.asset(image)});
  ASSERT_EQ(message_of(f.drafts->save("edit-1", *read_test_draft(draft_json("doc-1", 10, listed)))),
            "");
  auto draft = *read_test_draft(draft_json("doc-1", 20, listed));
  draft.asset_checkpoints = {"edit-1"};
  const std::filesystem::path workspace = *f.source->workspace().path();
  const std::filesystem::path moved = workspace.string() + ".moved";
  int swaps = 0;
  const d::DraftValidator swapping = [&](std::string_view json) {
    if (swaps++ == 0) {
      std::filesystem::rename(workspace, moved);
      std::filesystem::create_directory(workspace);
      std::filesystem::permissions(workspace, std::filesystem::perms::owner_all);
    }
    return read_test_draft(json);
  };
  EXPECT_EQ(message_of(f.drafts->save("edit-2", draft, swapping)), "Project workspace changed");
  EXPECT_EQ(swaps, 1);
  EXPECT_FALSE(*f.drafts->chunks().read("edit-2", 0));
  EXPECT_EQ(f.drafts->reservation("edit-2").value()->value.status, d::DraftStatus::writing);

  std::filesystem::remove(workspace);
  std::filesystem::rename(moved, workspace);
  ASSERT_EQ(message_of(f.drafts->save("edit-2", draft, kTestDrafts)), "");
  auto loaded = f.drafts->load_validated("edit-2", kTestDrafts);
  ASSERT_TRUE(loaded) << message_of(loaded);
  EXPECT_EQ(loaded->first.json, draft.json);
  EXPECT_EQ(*f.drafts->asset("edit-2", listed[0]["path"].get<std::string>(), d::digest(image),
                             kTestDrafts),
            image);
}

// Every step verifies the project's guard as soon as it has taken it, before it reads a
// record: a lock file or a workspace changed at that moment stops the step with the guard's
// own text, ahead of whatever its reads would have answered (and of an answer it gives
// without writing).
TEST(DraftStore, EveryStepVerifiesItsGuardBeforeItsReads) {
  enum class Break { lock, workspace };
  struct Step {
    const char* what;
    Break broken;
    std::function<void(DraftProject&)> before;      // run before the hook is armed
    std::function<void(DraftProject&)> also;        // run by the hook, after the break
    std::function<std::string(DraftProject&)> run;  // the step's answer
  };
  const std::string json = draft_json("doc-1", 10);
  const auto begin = [json](DraftProject& f) {
    ASSERT_EQ(*f.drafts->uploads().begin("up", "doc-1", json.size(), d::digest(json)), "uploading");
    ASSERT_EQ(message_of(f.drafts->uploads().put_chunk("up", 0, json)), "");
  };
  const auto reserve = [](DraftProject& f) {
    ASSERT_TRUE(f.drafts->reserve(reservation_of(f, "edit-1", 10)));
  };
  const auto stored_batch = [reserve](DraftProject& f) {
    reserve(f);
    auto workspace = *f.source->workspace().open(f.p);
    ASSERT_EQ(message_of(f.drafts->chunks().write(f.drafts->reservation("edit-1").value()->value,
                                                  {{{0, "a"}}, 1}, workspace)),
              "");
  };
  const auto write_stored_batch = [](DraftProject& f) {
    auto workspace = *f.source->workspace().open(f.p);
    return message_of(f.drafts->chunks().write(f.drafts->reservation("edit-1").value()->value,
                                               {{{0, "a"}}, 1}, workspace));
  };
  // Another writer's change of the upload's draft record.
  const auto rewrite_upload = [](DraftProject& f) {
    const std::string id = *d::draft_record_id(f.p, "up");
    auto stored = *f.store->records().get(d::kDraftRecordKind, id);
    ASSERT_TRUE(stored);
    auto changed = *stored;
    changed["status"] = "deleting";
    ASSERT_TRUE(f.store->records().put(d::kDraftRecordKind, id, d::draft_scope(f.p), changed));
  };
  const Step steps[] = {
      {"a reservation of other content",
       Break::lock,
       reserve,
       {},
       [](DraftProject& f) {
         return message_of(f.drafts->reserve(reservation_of(f, "edit-1", 11)));
       }},
      {"a chunk batch already stored", Break::lock, stored_batch, {}, write_stored_batch},
      {"a chunk batch already stored, workspace",
       Break::workspace,
       stored_batch,
       {},
       write_stored_batch},
      {"readiness of an unknown saved edit",
       Break::lock,
       {},
       {},
       [](DraftProject& f) { return message_of(f.drafts->ready("absent")); }},
      {"an upload begun again with another digest",
       Break::lock,
       begin,
       {},
       [json](DraftProject& f) {
         return message_of(f.drafts->uploads().begin("up", "doc-1", json.size(), d::digest("x")));
       }},
      {"a chunk sent again after finishing",
       Break::lock,
       [begin](DraftProject& f) {
         begin(f);
         ASSERT_EQ(message_of(f.drafts->uploads().finish("up", kTestDrafts)), "");
       },
       {},
       [json](DraftProject& f) {
         return message_of(f.drafts->uploads().put_chunk("up", 0, std::string(json.size(), '!')));
       }},
      {"an upload finished while another writer changes it", Break::lock, begin, rewrite_upload,
       [](DraftProject& f) { return message_of(f.drafts->uploads().finish("up", kTestDrafts)); }},
      {"an upload finished while another writer changes it, workspace", Break::workspace, begin,
       rewrite_upload,
       [](DraftProject& f) { return message_of(f.drafts->uploads().finish("up", kTestDrafts)); }},
      {"a listing over a record that is no reservation",
       Break::lock,
       [](DraftProject& f) {
         ASSERT_TRUE(f.store->records().put(d::kDraftRecordKind, *d::draft_record_id(f.p, "x"),
                                            d::draft_scope(f.p),
                                            *vok_core::json::to_value(d::data_chunk("a"))));
       },
       {},
       [](DraftProject& f) { return message_of(f.drafts->list(std::nullopt, 10)); }},
      {"a removal of an unknown saved edit",
       Break::lock,
       {},
       {},
       [](DraftProject& f) { return message_of(f.drafts->remove("absent")); }},
  };
  for (const Step& step : steps) {
    DraftProject f;
    if (step.before) step.before(f);
    const std::filesystem::path workspace = *f.source->workspace().path();
    bool armed = true;
    f.drafts->set_locked_hook_for_testing([&](const vok_design::atomic::ProjectLock& lock) {
      if (!armed) return;
      armed = false;
      if (step.broken == Break::lock) {
        // The lock file readable by others is no longer the private file the lock holds.
        ASSERT_EQ(::fchmodat(f.source->lock_directory().fd(), lock.file_name().c_str(), 0644, 0),
                  0);
      } else {
        std::filesystem::rename(workspace, workspace.string() + ".moved");
        std::filesystem::create_directory(workspace);
        std::filesystem::permissions(workspace, std::filesystem::perms::owner_all);
      }
      if (step.also) step.also(f);
    });
    EXPECT_EQ(step.run(f),
              step.broken == Break::lock ? "Project lock changed" : "Project workspace changed")
        << step.what;
    EXPECT_FALSE(armed) << step.what;
  }
}

// A save and an upload's chunk verify the workspace as soon as they have opened it: one
// replaced at that moment stops them with its own text, ahead of their reads and of the
// project's guard (taken elsewhere at the same moment).
TEST(DraftStore, VerifiesTheWorkspaceOnceOpened) {
  DraftProject f;
  const std::string json = draft_json("doc-1", 10);
  const auto draft = *read_test_draft(json);
  ASSERT_EQ(*f.drafts->uploads().begin("up", "doc-1", json.size(), d::digest(json)), "uploading");
  const std::filesystem::path workspace = *f.source->workspace().path();
  const std::filesystem::path moved = workspace.string() + ".moved";
  std::optional<vok_design::atomic::ProjectLock> held;
  f.drafts->set_opened_hook_for_testing([&] {
    std::filesystem::rename(workspace, moved);
    std::filesystem::create_directory(workspace);
    std::filesystem::permissions(workspace, std::filesystem::perms::owner_all);
    auto lock = f.source->lock_project(f.p);
    ASSERT_TRUE(lock);
    held.emplace(std::move(*lock));
  });
  const auto restore = [&] {
    held.reset();
    std::filesystem::remove(workspace);
    std::filesystem::rename(moved, workspace);
  };
  EXPECT_EQ(message_of(f.drafts->save("edit-1", draft)), "Project workspace changed");
  restore();
  EXPECT_EQ(message_of(f.drafts->uploads().put_chunk("up", 0, json)), "Project workspace changed");
  restore();
  EXPECT_FALSE(*f.drafts->chunks().read("edit-1", 0));
  EXPECT_FALSE(*f.drafts->chunks().read("up", 0));

  f.drafts->set_opened_hook_for_testing({});
  EXPECT_EQ(message_of(f.drafts->save("edit-1", draft)), "");
  EXPECT_EQ(message_of(f.drafts->uploads().put_chunk("up", 0, json)), "");
}

TEST(DraftStore, RecomputesAQuotaMovedByAnotherWriter) {
  DraftProject f;
  auto draft = *read_test_draft(draft_json("doc-1", 10));
  ASSERT_EQ(message_of(f.drafts->save("edit-1", draft)), "");
  const d::Quota before = f.quota();
  // Something else rewrites the quota record with a wrong charge (the clock moves past it).
  const std::string id = *d::quota_record_id(f.p);
  auto stored = *f.store->records().get(d::kQuotaKind, id);
  ASSERT_TRUE(stored);
  auto changed = *stored;
  changed["reserved_bytes"] = 1;
  ASSERT_TRUE(f.store->records().put(d::kQuotaKind, id, d::draft_scope(f.p), changed));
  const d::Quota repaired = f.quota();
  EXPECT_EQ(repaired.reserved_bytes, before.reserved_bytes);
  EXPECT_EQ(repaired.active, 1u);
  EXPECT_GT(repaired.generation, before.generation);
  auto loaded = f.drafts->load_validated("edit-1", kTestDrafts);
  EXPECT_TRUE(loaded) << message_of(loaded);
  // A quota of another runtime is not taken over.
  changed["runtime"] = "runtime-2";
  ASSERT_TRUE(f.store->records().put(d::kQuotaKind, id, d::draft_scope(f.p), changed));
  EXPECT_EQ(message_of(f.drafts->ready("edit-1")), "Invalid draft quota");
}

TEST(DraftStore, AFullProjectRefusesAndKeepsUnfinishedWork) {
  DraftProject f;
  const std::string json = draft_json("doc-1", 10);
  const std::string sum = d::digest(json);
  ASSERT_EQ(*f.drafts->uploads().begin("up", "doc-1", json.size(), sum), "uploading");
  ASSERT_EQ(message_of(f.drafts->uploads().put_chunk("up", 0, json)), "");
  const d::Quota held = f.quota();

  auto kept = [&] {
    EXPECT_EQ(*f.drafts->uploads().begin("up", "doc-1", json.size(), sum), "uploading");
    auto chunk = f.drafts->chunks().read("up", 0);
    ASSERT_TRUE(chunk) << message_of(chunk);
    ASSERT_TRUE(*chunk);
    EXPECT_EQ(**chunk, json);
  };
  d::Reservation huge = reservation_of(f, "huge", 1);
  huge.quota_bytes = d::kMostDraftBytes;
  EXPECT_EQ(message_of(f.drafts->reserve(huge)), "Saved edit storage is full");
  EXPECT_EQ(f.quota().reserved_bytes, held.reserved_bytes);
  EXPECT_EQ(f.quota().active, 1u);
  kept();

  for (int i = 1; i < 100; ++i)
    ASSERT_TRUE(f.drafts->reserve(reservation_of(f, "edit-" + std::to_string(i), 1)));
  const d::Quota full = f.quota();
  EXPECT_EQ(message_of(f.drafts->reserve(reservation_of(f, "late", 1))), "Too many saved edits");
  EXPECT_EQ(f.quota().active, 100u);
  EXPECT_EQ(f.quota().reserved_bytes, full.reserved_bytes);
  EXPECT_EQ(f.quota().generation, full.generation);
  kept();
  // Removing the upload is what frees its slot.
  ASSERT_TRUE(*f.drafts->remove("up"));
  auto late = f.drafts->reserve(reservation_of(f, "late", 1));
  EXPECT_TRUE(late) << message_of(late);
}

TEST(DraftStore, UploadsInChunks) {
  DraftProject f;
  const std::string json = draft_json("doc-1", 2'500'000);
  const std::string sum = d::digest(json);
  EXPECT_EQ(*f.drafts->uploads().begin("up", "doc-1", json.size(), sum), "uploading");
  EXPECT_EQ(*f.drafts->uploads().begin("up", "doc-1", json.size(), sum), "uploading");
  EXPECT_EQ(f.quota().active, 1u);
  EXPECT_EQ(message_of(f.drafts->uploads().begin("up", "doc-1", json.size(), d::digest("x"))),
            "Saved edit identity was already used");
  for (const auto& [n, digest] : {std::pair<std::uint64_t, std::string>{0, sum},
                                  {d::kMostJsonBytes + 1, sum},
                                  {json.size(), std::string(64, 'A')}})
    EXPECT_EQ(message_of(f.drafts->uploads().begin("other", "doc-1", n, digest)),
              "Invalid saved edit upload");

  auto piece = [&](std::uint32_t i) { return json.substr(i * d::kChunkBytes, d::kChunkBytes); };
  EXPECT_EQ(message_of(f.drafts->uploads().put_chunk("up", 2, piece(2) + "x")),
            "Invalid saved edit chunk size");
  EXPECT_EQ(message_of(f.drafts->uploads().put_chunk("up", 3, "x")),
            "Saved edit upload is not accepting chunks");
  ASSERT_EQ(message_of(f.drafts->uploads().put_chunk("up", 2, piece(2))), "");
  ASSERT_EQ(message_of(f.drafts->uploads().put_chunk("up", 2, piece(2))), "");
  std::string other = piece(0);
  other[0] = '!';
  ASSERT_EQ(message_of(f.drafts->uploads().put_chunk("up", 0, piece(0))), "");
  EXPECT_EQ(message_of(f.drafts->uploads().put_chunk("up", 0, other)),
            "Saved edit chunk disagrees with its reservation");
  EXPECT_EQ(message_of(f.drafts->uploads().finish("up", kTestDrafts)),
            "Saved edit upload is incomplete");
  ASSERT_EQ(message_of(f.drafts->uploads().put_chunk("up", 1, piece(1))), "");
  ASSERT_EQ(message_of(f.drafts->uploads().finish("up", kTestDrafts)), "");
  ASSERT_EQ(message_of(f.drafts->uploads().finish("up", kTestDrafts)), "");
  EXPECT_EQ(*f.drafts->uploads().begin("up", "doc-1", json.size(), sum), "ready");
  EXPECT_EQ(message_of(f.drafts->uploads().put_chunk("up", 1, piece(1))), "");
  EXPECT_EQ(message_of(f.drafts->uploads().put_chunk("up", 0, other)),
            "Saved edit chunk disagrees with its reservation");
  EXPECT_EQ(f.drafts->load_validated("up", kTestDrafts)->first.json, json);

  // JSON naming another document than the one declared.
  const std::string wrong = draft_json("doc-2", 10);
  ASSERT_EQ(*f.drafts->uploads().begin("wrong", "doc-1", wrong.size(), d::digest(wrong)),
            "uploading");
  ASSERT_EQ(message_of(f.drafts->uploads().put_chunk("wrong", 0, wrong)), "");
  EXPECT_EQ(message_of(f.drafts->uploads().finish("wrong", kTestDrafts)),
            "Saved edit upload identity changed");
  EXPECT_EQ(*f.drafts->uploads().begin("wrong", "doc-1", wrong.size(), d::digest(wrong)),
            "uploading");
  // A saved edit stored whole with the same JSON counts as the same upload.
  auto saved = *read_test_draft(draft_json("doc-1", 5));
  ASSERT_EQ(message_of(f.drafts->save("whole", saved)), "");
  EXPECT_EQ(*f.drafts->uploads().begin("whole", "doc-1", saved.json.size(), d::digest(saved.json)),
            "ready");

  // Finished while its asset is not in the workspace: converted, not saved; "finishing" until
  // a finish finds the asset.
  const std::string bytes = "asset bytes";
  const auto listed = f.asset(bytes);
  const auto path = *f.source->workspace().path() / listed["path"].get<std::string>();
  std::filesystem::remove(path);
  const std::string with_asset = draft_json("doc-1", 10, nlohmann::json::array({listed}));
  const std::string with_sum = d::digest(with_asset);
  ASSERT_EQ(*f.drafts->uploads().begin("late", "doc-1", with_asset.size(), with_sum), "uploading");
  ASSERT_EQ(message_of(f.drafts->uploads().put_chunk("late", 0, with_asset)), "");
  EXPECT_NE(message_of(f.drafts->uploads().finish("late", kTestDrafts)), "");
  EXPECT_EQ(*f.drafts->uploads().begin("late", "doc-1", with_asset.size(), with_sum), "finishing");
  EXPECT_EQ(message_of(f.drafts->uploads().put_chunk("late", 0, with_asset)), "");
  (void)f.asset(bytes);
  ASSERT_EQ(message_of(f.drafts->uploads().finish("late", kTestDrafts)), "");
  EXPECT_EQ(*f.drafts->uploads().begin("late", "doc-1", with_asset.size(), with_sum), "ready");
  EXPECT_EQ(
      *f.drafts->asset("late", listed["path"].get<std::string>(), d::digest(bytes), kTestDrafts),
      bytes);
}

}  // namespace
}  // namespace drafts_test
