// Output publication (see vok_store/guarded/output_publication.hpp): preparing a completion, its
// steps inside a guarded write, and reading a publication back.
//
// Every text is encoded once, at preparation, and the same bytes are then compared with
// the stored invocation row, written to the rows and embedded in the publication text, so
// the later read-back can insist on byte equality everywhere. Blob files are proved twice:
// when prepared (status, content address, unchanged status afterwards, made durable) and
// again inside the write's transaction. The database is only touched by the write and the
// load; preparation failures leave it as it was.
#include "vok_store/guarded/guarded_records.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>

#include "connection.hpp"
#include "guarded/guard_errors.hpp"
#include "guarded/publication_steps.hpp"
#include "row.hpp"
#include "rows.hpp"
#include "store_access.hpp"
#include "store_paths.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/project.hpp"
#include "vok_store/bounded_json.hpp"

namespace vok_store {
namespace {

namespace fs = std::filesystem;
using vok_core::Artifact;
using vok_core::Invocation;
using vok_core::InvocationStatus;
using vok_os::IoError;
using vok_os::fs::File;

// Ids, names and keys are measured in bytes of their text. The project id, invocation id and
// output name limits are checked in prepare_publication; the scope and key limits are checked in
// load_in.
constexpr std::size_t kMaxProjectIdBytes = 128;
constexpr std::size_t kMaxInvocationIdBytes = 96;
constexpr std::size_t kMaxOutputNameBytes = 512;
constexpr std::size_t kMaxPublicationScopeBytes = 256;
constexpr std::size_t kMaxPublishedKeyBytes = 256;
// One budget used at three points: for the texts gathered at preparation, as the ceiling for a
// write's own max_total_bytes, and for the rows read back. The SQL of load_in repeats the number
// as a literal, so the two must change together.
constexpr std::uint64_t kMaxPublicationTotalBytes = 1048576;
constexpr std::uint64_t kMaxPublicationItems = 128;
// Projects read while following a parent chain.
constexpr int kMaxChainProjects = 8;

StoreError last_os_error() {
  return StoreError(IoError::last_os_error());
}

// Empty text is refused too, so this also serves as the check that an id, a name or a scope is
// present.
bool within(std::string_view text, std::size_t most) {
  return !text.empty() && text.size() <= most;
}

// Whether `a` was produced by the invocation `invocation_id`.
bool produced_by(const Artifact& a, std::string_view invocation_id) {
  // get_if gives null when the provenance holds another alternative, so an artifact of any other
  // origin simply does not match.
  const auto* produced = std::get_if<vok_core::artifact::Produced>(&a.provenance);
  return produced != nullptr && produced->invocation.str() == invocation_id;
}

// A single-link regular file of `size` bytes.
bool plain_file(const struct stat& st, std::uint64_t size) {
  // A link count of one means no second name leads to the same bytes. Status taken with lstat
  // describes a symbolic link itself, which S_ISREG then refuses.
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && static_cast<std::uint64_t>(st.st_size) == size;
}

StoreResult<void> fsync_file(const File& f) {
  // A signal can interrupt fsync before it finishes, so EINTR repeats the call; other errors end
  // it.
  while (::fsync(f.fd()) != 0)
    if (errno != EINTR) return std::unexpected(last_os_error());
  return {};
}

// Hashes at most size + 1 bytes of `f`; the address when exactly `size` bytes arrived.
StoreResult<std::optional<std::string>> content_address(const File& f, std::uint64_t size) {
  // Reading starts at the descriptor's current offset, so the file must be freshly opened. The one
  // byte asked for beyond `size` reveals a file that is too long without reading the rest of it.
  vok_core::hash::Blake3 hasher;
  std::uint64_t seen = 0;
  char buf[65536];
  while (seen <= size) {
    // With size 65536 the first request is for 65536 bytes and the second for 1. If that second
    // read returns 0, the length is exact; if it returns 1, seen becomes 65537 and the loop ends
    // with a mismatch.
    const std::uint64_t want = std::min<std::uint64_t>(sizeof buf, size + 1 - seen);
    const ssize_t n = ::read(f.fd(), buf, static_cast<std::size_t>(want));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    hasher.update(buf, static_cast<std::size_t>(n));
    seen += static_cast<std::uint64_t>(n);
  }
  // A wrong length is an empty result and not an error, which leaves the caller to report it as a
  // conflict like a wrong hash.
  if (seen != size) return std::optional<std::string>();
  return std::optional<std::string>(hasher.finalize_hex());
}

// The text of column 0 of the current row, or none when it is NULL.
std::optional<std::string> nullable_text(const sqlite::Statement& st, int column = 0) {
  // The queries here select NULL in place of a json text over their length limit, so callers treat
  // none as too large. The text is copied because a column's memory lasts only until the statement
  // moves on.
  if (st.is_null(column)) return std::nullopt;
  return std::string(st.text(column));
}

// ---- the publication text: [scope, invocation, [outputs], [[kind, id, record], ...]] ----

StoreError malformed_publication() {
  return StoreError(vok_core::json::Error::data(
      "invalid type: publication, expected an array of a scope, an invocation text, "
      "output texts and record triples"));
}

// An empty array passes, so callers that need entries must check the size themselves.
bool all_strings(const Value& array) {
  for (const Value& v : array)
    if (!v.is_string()) return false;
  return true;
}

// Checks only the shape of the text. Limits, empty texts and repeated keys are left to load_in,
// which compares the result with the stored rows.
StoreResult<PublicationText> decode_publication(std::string_view text) {
  const Value v = VOK_TRY(decode<Value>(text));
  // The order matters: the array and its size are checked before any element is indexed, and v[2]
  // is known to be an array before its elements are walked.
  if (!v.is_array() || v.size() != 4 || !v[0].is_string() || !v[1].is_string() ||
      !v[2].is_array() || !all_strings(v[2]) || !v[3].is_array())
    return std::unexpected(malformed_publication());
  PublicationText p;
  p.scope = v[0].get<std::string>();
  p.invocation = v[1].get<std::string>();
  for (const Value& o : v[2]) p.outputs.push_back(o.get<std::string>());
  for (const Value& r : v[3]) {
    if (!r.is_array() || r.size() != 3 || !all_strings(r))
      return std::unexpected(malformed_publication());
    p.records.push_back(
        {r[0].get<std::string>(), r[1].get<std::string>(), r[2].get<std::string>()});
  }
  return p;
}

}  // namespace

// Numbers start at 1 and are unique within the running process only. Relaxed order is enough
// because nothing but the uniqueness of the number is relied on. prepare_publication records the
// store's identity and check_publication_write refuses a publication carrying a different one.
std::uint64_t next_store_identity() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

// ---- preparation ----

StoreResult<PreparedBlob> GuardedRecords::prepare_blob(const fs::path& root, std::string_view id,
                                                       std::uint64_t size) {
  // No other text is ever used as a blob file name.
  if (!is_content_address(id)) return std::unexpected(conflict());
  // lstat takes a C string, which would end at an embedded NUL and so name a different path.
  VOK_TRY(refuse_nul(root));
  const fs::path path = root / "objects" / std::string(id);

  // The name is checked before it is opened, so a link, a device or a file of the wrong size is
  // refused without opening it.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return std::unexpected(last_os_error());
  if (!plain_file(named, size)) return std::unexpected(conflict());

  // The name may be replaced after lstat. O_NOFOLLOW makes the open fail on a symbolic link, and
  // O_NONBLOCK keeps it from waiting on a FIFO; the descriptor's own status is then checked again.
  File file = VOK_TRY(File::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  auto held = VOK_TRY(file.status());
  if (!plain_file(held, size)) return std::unexpected(conflict());
  // Taken before the first byte is read, so that a change during hashing shows up as a different
  // stamp afterwards.
  const BlobStamp stamp = BlobStamp::of(held);

  const auto address = VOK_TRY(content_address(file, size));
  if (!address || *address != id) return std::unexpected(conflict());

  // Both the descriptor and the name are looked at again. The first shows that the hashed file did
  // not change, the second that the path still leads to that same file.
  auto after = VOK_TRY(file.status());
  if (::lstat(path.c_str(), &named) != 0) return std::unexpected(last_os_error());
  if (!plain_file(after, size) || BlobStamp::of(after) != stamp || !plain_file(named, size) ||
      BlobStamp::of(named) != stamp)
    return std::unexpected(conflict());

  // Syncing a file does not promise that its directory entry is on disk, so the folder is synced
  // as well. Both happen before any row can refer to the blob.
  VOK_TRY(fsync_file(file));
  auto folder = VOK_TRY(File::open(path.parent_path(), O_RDONLY | O_DIRECTORY));
  VOK_TRY(fsync_file(folder));

  // The open file travels with its path and stamp, and publication_conditions calls verify on the
  // result inside the transaction.
  return PreparedBlob{path, std::move(file), stamp};
}

// Goes from cheap to costly: states and counts first, then the encoded texts, then each blob file.
// It runs no SQL, so whether the observed text still matches the stored row is left to
// publication_conditions.
StoreResult<PreparedOutputPublication> GuardedRecords::prepare_publication(
    std::string_view project_id, const Invocation& observed_given,
    const Invocation& completed_given, const std::vector<Artifact>& outputs) const {
  // Both records as the row holds them: the observed one is compared with the stored text,
  // and the completed one is stored.
  const Invocation observed = rows::scrubbed(observed_given);
  const Invocation completed = rows::scrubbed(completed_given);
  // The completed record's id needs no check of its own. It is not among the fields restored
  // below, so a different id makes the comparison with observed_json fail.
  const std::string& invocation_id = observed.id.str();
  if (!within(project_id, kMaxProjectIdBytes) || !within(invocation_id, kMaxInvocationIdBytes) ||
      observed.status != InvocationStatus::Running || completed.status != InvocationStatus::Ok ||
      !completed.finished_at || completed.error || outputs.empty() ||
      outputs.size() > kMaxPublicationOutputs || outputs.size() != completed.produced.size())
    return std::unexpected(conflict());

  PreparedOutputPublication p;
  p.observed_json = VOK_TRY(bounded_json(observed));
  p.completed_json = VOK_TRY(bounded_json(completed));
  // Only the length of the encoded output is kept; write_publication passes it on when it builds
  // the completed row.
  p.output_len = VOK_TRY(bounded_json(completed.output)).size();

  // Completion may change only these seven fields; everything else stays byte for byte.
  Invocation unchanged = completed;
  // Puts the observed values back into a copy of the completion. If nothing else differs, the copy
  // encodes to exactly observed_json; a change in any other encoded field leaves a difference and
  // is refused.
  unchanged.status = observed.status;
  unchanged.command = observed.command;
  unchanged.output = observed.output;
  unchanged.produced = observed.produced;
  unchanged.effect = observed.effect;
  unchanged.error = observed.error;
  unchanged.finished_at = observed.finished_at;
  const auto unchanged_json = bounded_json(unchanged);  // too long means it differs
  if (!unchanged_json || *unchanged_json != p.observed_json) return std::unexpected(conflict());

  std::uint64_t blob_bytes = 0;
  std::uint64_t text_bytes = p.observed_json.size() + p.completed_json.size();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const Artifact& a = outputs[i];
    // Order counts: outputs[i] must be the artifact named by produced[i], so the same artifacts in
    // another order are a conflict. load_in relies on this pairing again by ordinal.
    if (a.id != completed.produced[i] || !is_content_address(a.id.str()) ||
        !within(a.name, kMaxOutputNameBytes) || !produced_by(a, invocation_id))
      return std::unexpected(conflict());
    // blob_bytes never exceeds kMaxOutputsBytes, so the subtraction cannot wrap, whereas adding
    // first could overflow for a huge size. The check comes before prepare_blob, so no oversized
    // file is hashed.
    if (a.size > kMaxOutputBytes || a.size > kMaxOutputsBytes - blob_bytes)
      return std::unexpected(too_large());
    blob_bytes += a.size;
    p.blobs.push_back(VOK_TRY(prepare_blob(StoreAccess::root(*store_), a.id.str(), a.size)));
    std::string text = VOK_TRY(bounded_json(a));
    if (text.size() > kMaxPublicationTotalBytes - text_bytes) return std::unexpected(too_large());
    text_bytes += text.size();
    // The artifact stays paired with its encoded text, and that text is what gets stored, so it is
    // not encoded a second time.
    p.outputs.emplace_back(a, std::move(text));
  }

  p.invocation = completed;
  p.project_id = std::string(project_id);
  p.store = StoreAccess::identity(*store_);
  return p;
}

// ---- the steps inside a guarded write ----

StoreResult<void> check_publication_write(const Store& store, const GuardedWrite& w) {
  // The caller must have made sure that the write carries a publication, as the optional is read
  // unchecked here.
  const PublicationWrite& p = *w.publication;
  // A publication made by hand, without a proved blob per output, is refused as well.
  if (p.prepared.store != StoreAccess::identity(store) ||
      p.prepared.blobs.size() != p.prepared.outputs.size() || p.published.empty() ||
      p.published.size() > kMaxPublishedRecords || !w.watch)
    return std::unexpected(conflict());
  // This bounds the limits the write asks for, not what it uses; validate_publication counts the
  // actual items and bytes against them.
  if (w.limits.max_total_bytes > kMaxPublicationTotalBytes ||
      w.limits.max_items > kMaxPublicationItems)
    return std::unexpected(too_large());
  return {};
}

// Relies on update_values having one entry per update in the same order, because a position found
// in w.updates indexes both.
StoreResult<std::string> validate_publication(const GuardedWrite& w,
                                              const std::vector<std::string>& update_values,
                                              std::uint64_t items,
                                              const std::function<bool(std::uint64_t)>& count) {
  const PreparedOutputPublication& p = w.publication->prepared;
  // The sum must stay below the limit, leaving at least one item free. With max_items 10 and 6
  // items, 3 outputs pass (9) and 4 are refused (10).
  if (p.outputs.size() + items >= w.limits.max_items) return std::unexpected(too_large());
  if (!count(p.observed_json.size()) || !count(p.completed_json.size()))
    return std::unexpected(too_large());
  for (const auto& output : p.outputs)
    if (!count(output.second.size())) return std::unexpected(too_large());

  // The completed and output texts go in unchanged, which is what lets load_in compare them with
  // their own rows byte for byte.
  PublicationText text;
  text.scope = w.watch->scope;
  text.invocation = p.completed_json;
  for (const auto& output : p.outputs) text.outputs.push_back(output.second);
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& [kind, id] : w.publication->published) {
    if (!seen.emplace(kind, id).second) return std::unexpected(conflict());
    // Finds the update that writes this record. A published key that no update writes is a
    // conflict, and so is one whose update has `expected` set.
    std::size_t u = 0;
    while (u < w.updates.size() && !(w.updates[u].kind == kind && w.updates[u].id == id)) ++u;
    if (u == w.updates.size() || w.updates[u].expected) return std::unexpected(conflict());
    text.records.push_back({kind, id, update_values[u]});
  }
  if (text.scope.empty()) return std::unexpected(conflict());

  std::string encoded = VOK_TRY(bounded_json(text));
  // The embedded texts count a second time here, since they are stored twice: in their own rows
  // and inside the publication row.
  if (!count(encoded.size())) return std::unexpected(too_large());
  return encoded;
}

// A mismatch becomes an error here, unlike in load_in, where the same answer only leaves the
// published records out.
StoreResult<void> check_publication_scope(const sqlite::Database& db, const GuardedWrite& w) {
  if (!VOK_TRY(publication_scope_matches(db, w.publication->prepared.project_id, w.watch->scope)))
    return std::unexpected(conflict());
  return {};
}

// Has three outcomes: an error when a blob fails its check or a query fails, false when the
// invocation has moved on, and true when the write may proceed.
StoreResult<bool> publication_conditions(const sqlite::Database& db, const PublicationWrite& w) {
  const PreparedOutputPublication& p = w.prepared;
  for (const PreparedBlob& blob : p.blobs) VOK_TRY(blob.verify());
  // Comparing the whole json text means that any change to the row since it was observed, even
  // with the status still running, gives false.
  auto running = VOK_TRY(prepare(db,
                                 "SELECT 1 FROM invocations WHERE project_id=?1 AND id=?2 AND "
                                 "status='running' AND json=?3"));
  running.bind(1, p.project_id).bind(2, p.invocation.id.str()).bind(3, p.observed_json);
  if (!VOK_TRY(step(running))) return false;
  auto outputs = VOK_TRY(prepare(db,
                                 "SELECT EXISTS(SELECT 1 FROM invocation_outputs WHERE "
                                 "project_id=?1 AND invocation_id=?2)"));
  outputs.bind(1, p.project_id).bind(2, p.invocation.id.str());
  // EXISTS yields one row whether or not outputs are found, so only its value is examined and not
  // the result of the step.
  VOK_TRY(step(outputs));
  return outputs.int64(0) == 0;
}

// A false result comes after rows were already inserted, so the caller has to roll the transaction
// back for the write to count as not applied.
StoreResult<bool> write_publication(sqlite::Database& db, const PublicationWrite& w,
                                    const std::string& publication_text) {
  const PreparedOutputPublication& p = w.prepared;
  const std::string& invocation_id = p.invocation.id.str();
  auto row = VOK_TRY(prepare(db,
                             "INSERT INTO invocation_publications(project_id,invocation_id,json) "
                             "VALUES(?1,?2,?3)"));
  row.bind(1, p.project_id).bind(2, invocation_id).bind(3, publication_text);
  VOK_TRY(run(row));
  // Ordinals run from 0 without gaps, in the order of `produced`; load_in refuses any other
  // numbering.
  for (std::size_t i = 0; i < p.outputs.size(); ++i) {
    const auto& [artifact, text] = p.outputs[i];
    const auto entry = VOK_TRY(rows::artifact_row(p.project_id, artifact, text));
    VOK_TRY(rows::write_artifact(db, entry, rows::ArtifactWrite::keep));
    auto output = VOK_TRY(prepare(db,
                                  "INSERT INTO invocation_outputs(project_id,invocation_id,"
                                  "ordinal,json) VALUES(?1,?2,?3,?4)"));
    output.bind(1, p.project_id)
        .bind(2, invocation_id)
        .bind(3, static_cast<std::int64_t>(i))
        .bind(4, text);
    VOK_TRY(run(output));
  }
  // The completion is status ok (checked when it was prepared).
  const auto completed = VOK_TRY(rows::invocation_row(p.project_id, p.invocation, p.completed_json,
                                                      static_cast<std::int64_t>(p.output_len)));
  // Passes the observed text once more, so the change to completed is tied to the row that the
  // conditions examined.
  return rows::settle_running_invocation(db, completed, p.observed_json);
}

// ---- scope matching ----

StoreResult<bool> publication_scope_matches(const sqlite::Database& db, std::string_view project_id,
                                            std::string_view scope) {
  // Equal texts match without a read, so the project row need not exist in that case. Otherwise
  // only the top of the parent chain is compared: if a has parent b and b has parent c, which has
  // none, then from a the scopes a and c match but b does not.
  if (project_id == scope) return true;
  std::set<std::string> seen;
  std::string current(project_id);
  // A chain of eight projects can still reach its top; a ninth is not read and the answer is
  // false.
  for (int read = 0; read < kMaxChainProjects; ++read) {
    if (!seen.insert(current).second) return false;  // a cycle
    auto st = VOK_TRY(prepare(db,
                              "SELECT CASE WHEN octet_length(json)<=1048576 THEN json ELSE NULL "
                              "END FROM projects WHERE id=?1"));
    st.bind(1, current);
    // A project row that is absent, whether at the start or further up, means no match, while an
    // oversized or inconsistent row is an error.
    if (!VOK_TRY(step(st))) return false;
    const auto text = nullable_text(st);
    if (!text) return std::unexpected(too_large());
    const auto project = VOK_TRY(decode<vok_core::Project>(*text));
    // The id inside the json must agree with the row's key, otherwise the walk would continue from
    // the parent of another project.
    if (project.id.str() != current) return std::unexpected(conflict());
    if (!project.parent) return project.id.str() == scope;
    current = project.parent->str();
  }
  return false;
}

// ---- reading a publication back ----

namespace {

// Only an absent publication row gives an empty result. Once that row exists, an invocation or
// output that is absent or differs is an error, so a partial publication is not returned.
StoreResult<std::optional<LoadedOutputPublication>> load_in(const sqlite::Database& db,
                                                            std::string_view project_id,
                                                            std::string_view invocation_id) {
  auto pub = VOK_TRY(prepare(db,
                             "SELECT CASE WHEN octet_length(json)<=1048576 THEN json ELSE NULL "
                             "END FROM invocation_publications WHERE project_id=?1 AND "
                             "invocation_id=?2"));
  pub.bind(1, project_id).bind(2, invocation_id);
  if (!VOK_TRY(step(pub))) return std::optional<LoadedOutputPublication>();
  const auto pub_text = nullable_text(pub);
  if (!pub_text) return std::unexpected(too_large());
  const PublicationText stored = VOK_TRY(decode_publication(*pub_text));
  if (!within(stored.scope, kMaxPublicationScopeBytes) || stored.records.empty() ||
      stored.records.size() > kMaxPublishedRecords)
    return std::unexpected(conflict());

  // A mismatch does not fail the load: the invocation and artifacts are still returned, without
  // the published records.
  const bool matched = VOK_TRY(publication_scope_matches(db, project_id, stored.scope));

  auto inv = VOK_TRY(prepare(db,
                             "SELECT CASE WHEN octet_length(json)<=131072 THEN json ELSE NULL END "
                             "FROM invocations WHERE project_id=?1 AND id=?2 AND status='ok'"));
  inv.bind(1, project_id).bind(2, invocation_id);
  if (!VOK_TRY(step(inv))) return std::unexpected(StoreError(SqliteError{SQLITE_DONE, "no row"}));
  const auto inv_text = nullable_text(inv);
  if (!inv_text) return std::unexpected(too_large());
  if (*inv_text != stored.invocation) return std::unexpected(conflict());
  std::uint64_t total = pub_text->size();
  // The query already held the publication text to the same limit, so total starts within it and
  // the subtraction cannot wrap.
  if (inv_text->size() > kMaxPublicationTotalBytes - total) return std::unexpected(too_large());
  total += inv_text->size();
  LoadedOutputPublication loaded;
  loaded.invocation = VOK_TRY(decode<Invocation>(*inv_text));
  const auto& produced = loaded.invocation.produced;
  // The decoded fields are checked as well as the columns, because the query filters on the id and
  // status columns and the rest of the load relies on the json.
  if (loaded.invocation.id.str() != invocation_id ||
      loaded.invocation.status != InvocationStatus::Ok || produced.empty() ||
      produced.size() > kMaxPublicationOutputs)
    return std::unexpected(conflict());

  auto outs = VOK_TRY(prepare(db,
                              "SELECT ordinal, CASE WHEN octet_length(json)<=131072 THEN json "
                              "ELSE NULL END FROM invocation_outputs WHERE project_id=?1 AND "
                              "invocation_id=?2 ORDER BY ordinal LIMIT 65"));
  outs.bind(1, project_id).bind(2, invocation_id);
  for (std::size_t k = 0; VOK_TRY(step(outs)); ++k) {
    const std::int64_t ordinal = outs.int64(0);
    // Rows must be numbered 0, 1, 2 and so on. With rows 0 and 2, the second has k = 1 but ordinal
    // 2 and is refused; the two size checks also keep the indexing below within range.
    if (ordinal != static_cast<std::int64_t>(k) || k >= produced.size() ||
        k >= stored.outputs.size())
      return std::unexpected(conflict());
    const auto text = nullable_text(outs, 1);
    if (!text) return std::unexpected(too_large());
    if (*text != stored.outputs[k]) return std::unexpected(conflict());
    if (text->size() > kMaxPublicationTotalBytes - total) return std::unexpected(too_large());
    total += text->size();
    Artifact artifact = VOK_TRY(decode<Artifact>(*text));
    if (artifact.id != produced[k] || !produced_by(artifact, invocation_id))
      return std::unexpected(conflict());
    loaded.artifacts.push_back(std::move(artifact));
  }
  // Catches rows that are absent from the end, which the loop cannot see: with three produced ids
  // and rows 0 and 1, it stops cleanly with two artifacts.
  if (loaded.artifacts.size() != produced.size() ||
      loaded.artifacts.size() != stored.outputs.size())
    return std::unexpected(conflict());

  PublishedRecords published{stored.scope, {}};
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& [kind, id, text] : stored.records) {
    if (!within(kind, kMaxPublishedKeyBytes) || !within(id, kMaxPublishedKeyBytes) ||
        text.size() > kBoundedValueLimit || !seen.emplace(kind, id).second)
      return std::unexpected(conflict());
    // Placed after the limit and duplicate checks, so the records of an unmatched publication are
    // still checked for form but are neither looked up nor decoded.
    if (!matched) continue;
    auto st = VOK_TRY(prepare(db,
                              "SELECT EXISTS(SELECT 1 FROM records WHERE kind=?1 AND id=?2 AND "
                              "scope=?3 AND json=?4)"));
    st.bind(1, kind).bind(2, id).bind(3, stored.scope).bind(4, text);
    VOK_TRY(step(st));
    // The record must still hold the published scope and text exactly; a changed or absent one
    // fails the whole load.
    if (st.int64(0) != 1) return std::unexpected(conflict());
    Value value = VOK_TRY(decode<Value>(text));
    published.records.push_back({kind, id, std::move(value)});
  }
  // Left unset on a mismatch, so callers can tell it from a match, which has at least one record
  // because an empty list was refused above.
  if (matched) loaded.published = std::move(published);
  return std::optional<LoadedOutputPublication>(std::move(loaded));
}

}  // namespace

StoreResult<std::optional<LoadedOutputPublication>> GuardedRecords::load_publication(
    std::string_view project_id, std::string_view invocation_id) const {
  auto held = StoreAccess::connection(*store_).lock();
  sqlite::Database& db = held.db();
  // One transaction around all the reads gives them a single view of the database, so the
  // publication, its rows and the parent chain are compared as of the same moment. `tx` is
  // declared after `held` and is therefore destroyed first, while the connection is still locked.
  auto tx = VOK_TRY(sqlite::Transaction::deferred(db));
  auto loaded = VOK_TRY(load_in(db, project_id, invocation_id));
  VOK_TRY(tx.commit());
  return loaded;
}

}  // namespace vok_store
