// Bringing a project copy back from a place (bring.hpp): the preview, then the bring under the
// copy's "origin" lock: an interrupted bring resumed, else a new plan from the preview (what
// both sides changed waits for the person's choice), the place's pack downloaded part by part
// into a stream file and taken apart here with each replaced version kept first, the transfer
// settled with the place, and the versions the person kept here sent back. A new bring leaves
// the held chat's count of changes at the paths that wait for a choice; a resumed one leaves
// it as it was.
//
// The pack lands here as an upload lands on the receiving side (receiver.hpp): staged whole,
// its moves recorded as the landing "{key}:bring" before the first is made, and its receipt
// stored with the landing's removal, so that a stop leaves the folder the old version or the
// new one and a landing it cut short is finished at the next start, before the bring resumes.
//
// Records (id and scope the copy key): "copy_bring_pending" {stream, epoch, manifest, deleted}
// from the place's pack until it is settled, and the receipt "copy_receipt"
// "{key}:bring:{stream}" (the Applied of the pack taken here) beside it once applied.
#include "bring.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "../feature_rows.hpp"
#include "receiver.hpp"
#include "send.hpp"

#include "../context.hpp"
#include "../resource/family.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/copy/pack.hpp"
#include "vok_host/copy/records.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_net/base64.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/workspace/pre_change.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/store.hpp"

namespace vok_host::copying {

namespace {

constexpr std::string_view kPendingKind = "copy_bring_pending";
constexpr std::string_view kBringReceiptKind = "copy_receipt";
constexpr std::uint64_t kMostBringBytes = 524'288'000;
constexpr std::size_t kMostBringFiles = 20'000;

Result<vok_core::Project> project_of_held(const Context& x,
                                          const vok_interact::held::HeldChat& held) {
  auto found = x.engine->store()->projects().get(held.project);
  if (!found) return fail(found.error().message());
  if (!*found) return fail("this chat's project is gone");
  return std::move(**found);
}

Result<std::optional<Value>> stored_record(const Context& x, std::string_view kind,
                                           const std::string& id) {
  auto got = x.engine->store()->records().get(kind, id);
  if (!got) return std::unexpected(HostError(got.error()));
  return std::move(*got);
}

Status store_record(const Context& x, std::string_view kind, const std::string& id,
                    const std::string& scope, const Value& value) {
  if (auto put = x.engine->store()->records().put(kind, id, scope, value); !put)
    return std::unexpected(HostError(put.error()));
  return {};
}

// Deleting bookkeeping never fails a bring.
void drop_record(const Context& x, std::string_view kind, const std::string& id) {
  (void)x.engine->store()->records().remove(kind, id);
}

Value paths_of(const std::vector<std::string>& paths) {
  Value out = Value::array();
  for (const auto& p : paths) out.push_back(p);
  return out;
}

Value bring_answer(const copy::Applied& applied, const std::vector<std::string>& kept_mine,
                   const std::vector<std::string>& waiting) {
  Value refused = Value::array();
  for (const auto& [path, why] : applied.refused) refused.push_back(Value::array({path, why}));
  return answers::of(kPlaceBrought, PlaceBrought{.written = applied.written,
                                                 .deleted = applied.deleted,
                                                 .refused = std::move(refused),
                                                 .kept_mine = kept_mine,
                                                 .waiting = waiting});
}

// The paths a bring settles: what it wrote and deleted here, and each deletion of the pack
// that found nothing here to delete (deleted on both sides: agreed, so both records forget
// it; otherwise the place would list it as deleted after every bring).
std::vector<std::string> applied_paths(const std::filesystem::path& root,
                                       const copy::Applied& applied, const Value& deleted) {
  std::vector<std::string> paths = applied.written;
  paths.insert(paths.end(), applied.deleted.begin(), applied.deleted.end());
  std::set<std::string, std::less<>> told(paths.begin(), paths.end());
  for (const auto& [path, why] : applied.refused) told.insert(path);
  for (const auto& path : strings(deleted)) {
    struct stat st {};
    if (told.contains(path) || copy::plain(path) || copy::is_git(path)) continue;
    if (::lstat((root / path).c_str(), &st) != 0 && errno == ENOENT) {
      paths.push_back(path);
      told.insert(path);
    }
  }
  return paths;
}

// One bring: what it works on and the steps it shares between a resumed and a new one.
struct Bring {
  const Context& x;
  const vok_interact::held::HeldChat& held;
  vok_core::Project project;
  std::filesystem::path root;
  std::string key;

  std::string receipt_id(std::string_view stream) const {
    return fmt::format("{}:bring:{}", key, stream);
  }
  Value with_origin(Value fields) const {
    Value params = copy::origin(*x.engine, project);
    for (auto& [k, v] : fields.items()) params[k] = std::move(v);
    return params;
  }
  void drop_both(std::string_view stream) const {
    drop_record(x, kBringReceiptKind, receipt_id(stream));
    drop_record(x, kPendingKind, key);
  }
  // The settled paths recorded as the pack's manifest says, the records dropped, the page told.
  Status settle_here(const copy::Manifest& manifest, const std::vector<std::string>& paths,
                     std::string_view stream) const {
    auto stored = VOK_TRY(copy::Manifest::load(*x.engine->store(), key));
    copy::record_plan(stored, manifest, paths);
    VOK_TRY(stored.save(*x.engine->store(), key));
    drop_both(stream);
    x.resources().files_changed(project.id.str(), paths);
    return {};
  }
  Status keep_before(const std::string& path) const {
    auto kept = vok_runtime::workspace::keep_before(*x.engine->store(), x.engine->sniffers(),
                                                    project.id.str(), path);
    if (!kept) return fail(kept.error().message());
    return {};
  }
};

// Resuming a bring whose record was found: the answer, or none to plan a new bring.
Result<std::optional<Value>> resume_bring(const Bring& b, const Value& pending) {
  const std::string stream = text_of(pending, "stream");
  const auto receipt = VOK_TRY(stored_record(b.x, kBringReceiptKind, b.receipt_id(stream)));
  if (!receipt) {
    // Packed there, never applied here: start over.
    drop_record(b.x, kPendingKind, b.key);
    return std::optional<Value>();
  }
  auto applied = vok_core::json::from_value<copy::Applied>(*receipt);
  if (!applied) return fail(applied.error().message());
  const auto paths = applied_paths(
      b.root, *applied, pending.is_object() ? pending.value("deleted", Value()) : Value());
  const auto manifest_it = pending.is_object() ? pending.find("manifest") : pending.end();
  auto manifest = manifest_it != pending.end()
                      ? vok_core::json::from_value<copy::Manifest>(*manifest_it)
                      : vok_core::json::from_value<copy::Manifest>(Value());
  if (!manifest || !count_of(pending, "epoch")) {
    b.drop_both(stream);
    return fail("the interrupted transfer used an obsolete plan; retry Bring");
  }
  if (!VOK_TRY(copy::plan_matches(b.root, *manifest, paths))) {
    b.drop_both(stream);
    return fail("files changed here after the transfer was applied; retry Bring to choose");
  }
  auto settled = on_place(b.x, b.held.place, "copy_settle",
                          b.with_origin(Value{{"paths", paths_of(paths)}, {"stream", stream}}));
  if (!settled)
    return std::unexpected(settled.error().context(
        "the interrupted transfer remains pending until its remote settlement is acknowledged"));
  if (flag_of(*settled, "ok")) {
    VOK_TRY(b.settle_here(*manifest, paths, stream));
    return std::optional<Value>(bring_answer(*applied, {}, {}));
  }
  if (flag_of(*settled, "stale")) {
    b.drop_both(stream);
    return std::optional<Value>();
  }
  return fail("invalid settlement response");
}

// The place's pack of `files` and `deletions` downloaded into its stream file and taken apart
// here; the pack's manifest and stream with what was applied.
struct Pulled {
  copy::Applied applied;
  copy::Manifest manifest;
  std::string stream;
  Value deleted;  // the pack's "deleted", as the place answered it
};

Result<Pulled> pull_pack(const Bring& b, const std::vector<std::string>& files,
                         const std::vector<std::string>& deletions) {
  const Value packed = VOK_TRY(
      on_place(b.x, b.held.place, "copy_pack",
               b.with_origin(Value{{"files", paths_of(files)}, {"deleted", paths_of(deletions)}})));
  Pulled out;
  out.stream = text_of(packed, "stream");
  const auto epoch = count_of(packed, "epoch");
  if (!epoch) return fail("the remote transfer plan has no replica epoch");
  const auto manifest_it = packed.is_object() ? packed.find("manifest") : packed.end();
  auto manifest = manifest_it != packed.end()
                      ? vok_core::json::from_value<copy::Manifest>(*manifest_it)
                      : vok_core::json::from_value<copy::Manifest>(Value());
  if (!manifest) return fail(manifest.error().message());
  out.manifest = std::move(*manifest);
  Value pending = Value::object();
  pending["stream"] = out.stream;
  pending["epoch"] = *epoch;
  pending["manifest"] = VOK_TRY(answers::json_of(out.manifest));
  out.deleted = packed.is_object() ? packed.value("deleted", Value()) : Value();
  pending["deleted"] = out.deleted;
  VOK_TRY(store_record(b.x, kPendingKind, b.key, b.key, pending));

  const std::filesystem::path file = VOK_TRY(stream_file(b.x.engine->store()->root(), out.stream));
  if (const auto receipt =
          VOK_TRY(stored_record(b.x, kBringReceiptKind, b.receipt_id(out.stream)))) {
    auto applied = vok_core::json::from_value<copy::Applied>(*receipt);
    if (!applied) return fail(applied.error().message());
    out.applied = std::move(*applied);
    return out;
  }
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
      return fail(fmt::format("cannot write {}: {}", file.string(), std::strerror(errno)));
    const auto closing = [fd] { ::close(fd); };
    for (std::uint64_t offset = 0;;) {
      auto part = on_place(b.x, b.held.place, "copy_part",
                           b.with_origin(Value{{"stream", out.stream}, {"offset", offset}}));
      if (!part) {
        closing();
        return std::unexpected(part.error());
      }
      std::string bytes;
      if (const std::string data = text_of(*part, "data"); !data.empty()) {
        auto decoded = vok_net::base64_decode(data);
        if (!decoded) {
          closing();
          return fail("a part of the transfer is not standard base64");
        }
        bytes = std::move(*decoded);
      }
      offset += bytes.size();
      for (std::string_view left = bytes; !left.empty();) {
        const ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          const std::string why = std::strerror(errno);
          closing();
          return fail(fmt::format("cannot write {}: {}", file.string(), why));
        }
        left.remove_prefix(static_cast<std::size_t>(n));
      }
      if (flag_of(*part, "done") || bytes.empty()) break;
    }
    // The file is let go whether or not it reached the disk.
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (const int why = synced != 0 ? synced : closed; why != 0)
      return fail(fmt::format("cannot write {}: {}", file.string(), std::strerror(why)));
  }
  const auto& engine = *b.x.engine;
  const copy::Staged staged =
      VOK_TRY(stage_stream(engine, b.root, file, out.stream, false,
                           [&b](const std::string& path) { return b.keep_before(path); }));
  const Value landing{{"key", b.key},
                      {"bring", true},
                      {"folder", b.root.string()},
                      {"stream", out.stream},
                      {"receipt", b.receipt_id(out.stream)},
                      {"first", false},
                      {"staged", VOK_TRY(answers::json_of(staged))}};
  out.applied = VOK_TRY(land_staged(engine, landing));
  return out;
}

// The versions the person kept here sent back to the place.
Status send_kept(const Bring& b, const std::vector<std::string>& kept_mine) {
  std::vector<std::string> present, absent;
  for (const auto& path : kept_mine) {
    struct stat st {};
    (::lstat((b.root / path).c_str(), &st) == 0 ? present : absent).push_back(path);
  }
  const copy::Manifest scanned = VOK_TRY(copy::scan(b.root, kept_mine));
  std::string id = vok_core::ids::random_uuid();
  std::erase(id, '-');
  const std::filesystem::path file = VOK_TRY(stream_file(b.x.engine->store()->root(), id));
  VOK_TRY(copy::pack(b.root, present, absent, false, file));
  std::error_code ec;
  if (!VOK_TRY(copy::plan_matches(b.root, scanned, kept_mine))) {
    std::filesystem::remove(file, ec);
    return fail("the project changed while its transfer was packed; retry Bring");
  }
  const Value state =
      VOK_TRY(on_place(b.x, b.held.place, "copy_state", copy::origin(*b.x.engine, b.project)));
  const std::uint64_t epoch = count_of(state, "epoch").value_or(0);
  (void)VOK_TRY(send_stream(b.x, b.held.place, b.project, file, epoch, scanned, false));
  auto stored = VOK_TRY(copy::Manifest::load(*b.x.engine->store(), b.key));
  copy::record_plan(stored, scanned, kept_mine);
  return stored.save(*b.x.engine->store(), b.key);
}

}  // namespace

Choices choices_of(const Value& value) {
  Choices out;
  if (!value.is_object()) return out;
  for (const auto& [path, choice] : value.items()) {
    // A map of texts, or none at all.
    if (!choice.is_string()) return {};
    out.emplace(path, choice.get<std::string>());
  }
  return out;
}

Result<Value> place_changes(const Context& x, const vok_interact::held::HeldChat& held) {
  const auto project = VOK_TRY(project_of_held(x, held));
  const Value state =
      VOK_TRY(on_place(x, held.place, "copy_state", copy::origin(*x.engine, project)));
  const copy::Changes theirs = changes_in(state);
  auto root = vok_runtime::workspace::workspace_dir(*x.engine->store(), project.id.str());
  if (!root) return fail(root.error().message());
  const std::string key = VOK_TRY(copy::copy_key(x.followed_links(), held.place, project.id.str()));
  const copy::Manifest stored = VOK_TRY(copy::Manifest::load(*x.engine->store(), key));
  const auto both = VOK_TRY(copy::both_changed(*root, theirs, stored));

  const auto epoch = state.is_object() ? state.find("epoch") : state.end();
  const bool too_big = theirs.bytes > kMostBringBytes ||
                       theirs.changed.size() + theirs.added.size() > kMostBringFiles;
  return answers::of(kPlaceChanges, PlaceChanges{.count = theirs.all().size(),
                                                 .changes = theirs,
                                                 .both = both,
                                                 .too_big = too_big,
                                                 .epoch = epoch != state.end() ? *epoch : Value()});
}

Result<Value> place_bring(const Context& x, const vok_interact::held::HeldChat& held,
                          const Choices& choices, bool big, const vok_os::sync::CancelToken& cancel,
                          const std::function<void(std::size_t)>& left_waiting) {
  auto project = VOK_TRY(project_of_held(x, held));
  auto root = vok_runtime::workspace::workspace_dir(*x.engine->store(), project.id.str());
  if (!root) return fail(root.error().message());
  std::string key = VOK_TRY(copy::copy_key(x.followed_links(), held.place, project.id.str()));
  const Bring b{.x = x,
                .held = held,
                .project = std::move(project),
                .root = std::move(*root),
                .key = std::move(key)};
  auto guard = x.copy_locks().lock("origin", b.key)->lock(cancel);
  if (!guard) return fail(std::string(vok_os::sync::to_string(guard.error())));

  VOK_TRY(finish_standing(*x.engine, b.key, true));
  if (const auto pending = VOK_TRY(stored_record(x, kPendingKind, b.key)))
    if (auto resumed = VOK_TRY(resume_bring(b, *pending))) return std::move(*resumed);

  const Value preview = VOK_TRY(place_changes(x, held));
  if (flag_of(preview, "too_big") && !big)
    return answers::of(
        kPlaceBrought,
        PlaceBrought{
            .ask = answers::of(
                kBringAsk, BringAsk{.bytes = count_of(preview.at("changes"), "bytes").value_or(0),
                                    .files = count_of(preview, "count").value_or(0)})});
  auto theirs = vok_core::json::from_value<copy::Changes>(preview.value("changes", Value()));
  if (!theirs) return fail(theirs.error().message());
  const std::vector<std::string> both = strings(preview.value("both", Value()));
  std::set<std::string, std::less<>> held_back;
  std::vector<std::string> waiting, kept_mine;
  for (const auto& path : both) {
    const auto choice = choices.find(path);
    if (choice == choices.end() || choice->second != "theirs") held_back.insert(path);
    if (choice == choices.end())
      waiting.push_back(path);
    else if (choice->second == "mine")
      kept_mine.push_back(path);
  }
  std::vector<std::string> files, deletions;
  for (const auto* list : {&theirs->changed, &theirs->added, &theirs->modes})
    for (const auto& path : *list)
      if (!held_back.contains(path)) files.push_back(path);
  for (const auto& path : theirs->deleted)
    if (!held_back.contains(path)) deletions.push_back(path);

  copy::Applied applied;
  if (!files.empty() || !deletions.empty()) {
    Pulled pulled = VOK_TRY(pull_pack(b, files, deletions));
    const auto paths = applied_paths(b.root, pulled.applied, pulled.deleted);
    if (!VOK_TRY(copy::plan_matches(b.root, pulled.manifest, paths))) {
      b.drop_both(pulled.stream);
      return fail("files changed here after the transfer was applied; retry Bring to choose");
    }
    const Value settled = VOK_TRY(
        on_place(x, held.place, "copy_settle",
                 b.with_origin(Value{{"paths", paths_of(paths)}, {"stream", pulled.stream}})));
    if (flag_of(settled, "stale")) {
      b.drop_both(pulled.stream);
      return fail("the remote replica changed before settlement; retry Bring");
    }
    if (!flag_of(settled, "ok")) return fail("invalid settlement response");
    VOK_TRY(b.settle_here(pulled.manifest, paths, pulled.stream));
    applied = std::move(pulled.applied);
  }
  if (!kept_mine.empty()) VOK_TRY(send_kept(b, kept_mine));
  // What is left for the person is what waits for a choice: the chat's summary counts that.
  if (left_waiting) left_waiting(waiting.size());
  return bring_answer(applied, kept_mine, waiting);
}

}  // namespace vok_host::copying

namespace vok_host {

std::span<const rows::PageRecord> copy_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"CopyChanges", answers::record_shape<copy::kChanges>},
      {"BringAsk", answers::record_shape<copying::kBringAsk>},
      {"NewChatAsk", answers::typed_record_shape<copying::kNewChatAsk, copying::kNewChatAskTypes>},
  });
  return kRecords;
}

}  // namespace vok_host
