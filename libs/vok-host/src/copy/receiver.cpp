// The receiving side of a project copy: the runtime that holds (or is about to hold) the copy
// of a project that lives on the calling runtime answers "copy_state" (the copy's project,
// whether it is the first, what changed in its folder since the last agreed state, whether
// work runs there, its epoch) and "copy_put" (one pack stream uploaded in parts that grow the
// stream file at its end only, applied when its last part arrives). Every call of one copy
// runs under that copy's "destination" lock. An applied upload raises the epoch and keeps a
// receipt, so a repeated last part answers what it did; a plan made against another epoch is
// refused, and so is an upload while work runs in the project.
//
// The folder is the old version or the new one, never a mix: the stream is first taken apart
// into the store's "copy-staging/{stream}" with nothing changed in the folder, then its moves
// are recorded ("copy_landing") before the first is made, and the base manifest, the raised
// epoch and the receipt are stored in one transaction with the record's removal. A landing
// that a stop cut short is finished when the host opens, before any work can run in the
// project (and again by the copy's next call, should that have failed). A bring (bring.cpp)
// lands the place's pack in this computer's own project folder the same way, its landing
// storing only its receipt.
//
// Records (scope the copy key "{origin}:{origin_project}"): "copy_epoch", "copy_manifest" (the
// base manifest), "copy_receipt" "{key}:{epoch}:{stream}" (the upload's Applied),
// "copy_landing" (id the copy key; a bring's, scope the sending side's key, "{key}:bring").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "receiver.hpp"

#include "../conversations.hpp"
#include "../feature_rows.hpp"
#include "../window_views.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/copy/pack.hpp"
#include "vok_host/copy/plan.hpp"
#include "vok_host/copy/records.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_net/base64.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/workspace/pre_change.hpp"
#include "vok_store/store.hpp"

namespace vok_host {

namespace copying {

namespace fs = std::filesystem;

Result<fs::path> stream_file(const fs::path& root, std::string_view id) {
  const bool ok = id.size() >= 8 && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-';
                  });
  if (!ok) return fail("a stream id is 8 to 64 letters, digits or `-`");
  const fs::path folder = root / "uploads";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("cannot make {}: {}", folder.string(), ec.message()));
  return folder / fmt::format("copy-{}.tar", id);
}

std::vector<std::string> strings(const Value& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& v : value)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::string text_of(const Value& params, std::string_view key) {
  if (!params.is_object()) return {};
  const auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_of(const Value& params, std::string_view key) {
  if (!params.is_object()) return false;
  const auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::uint64_t> count_of(const Value& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(key);
  // A whole number that is not negative, as written (a parsed one is unsigned, a built one
  // may be a signed integer).
  if (it == params.end() || !it->is_number_integer()) return std::nullopt;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace copying

namespace {

namespace fs = std::filesystem;
namespace json = vok_core::json;
using copying::strings;

constexpr std::string_view kManifestKind = "copy_manifest";
constexpr std::string_view kReceiptKind = "copy_receipt";
// An upload applied file by file, as an earlier version of this program did: the sender's
// manifest, from before its stream was taken apart until its receipt was kept.
constexpr std::string_view kApplyingKind = "copy_applying";
// A stream staged and its moves not all made: {"key", "folder", "stream", "receipt", "first",
// "staged"} with, for an upload, {"epoch", "manifest", "agreed"}, or for a bring {"bring": true}.
constexpr std::string_view kLandingKind = "copy_landing";
constexpr std::string_view kStagingFolder = "copy-staging";
constexpr std::size_t kMostPartBytes = 8'388'608;

// The copy's "destination" lock, held until the call answers.
Result<vok_os::sync::Mutex<>::Guard> destination(const Context& x, const Value& params,
                                                 const CancelToken& cancel) {
  const std::string key = fmt::format("{}:{}", copying::text_of(params, "origin"),
                                      copying::text_of(params, "origin_project"));
  auto guard = x.copy_locks().lock("destination", key)->lock(cancel);
  if (!guard) return fail(std::string(vok_os::sync::to_string(guard.error())));
  return std::move(*guard);
}

// root/"copy-staging"/stream, for a stream id `stream_file` accepts.
Result<fs::path> staging_of(const fs::path& root, std::string_view stream) {
  VOK_TRY(copying::stream_file(root, stream));
  return root / kStagingFolder / std::string(stream);
}

// The landing record's id: the copy key, or for a bring "{key}:bring" (the two sides' keys are
// named apart only by their role).
std::string landing_id(std::string_view key, bool bring) {
  return bring ? fmt::format("{}:bring", key) : std::string(key);
}

// The temporary files an apply was writing beside its targets when it stopped.
void drop_temporaries(const fs::path& folder) {
  std::error_code ec;
  for (fs::recursive_directory_iterator
           it(folder, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_regular_file(kind) && copy::is_temporary(it->path().filename().string())) {
      std::error_code removed;
      fs::remove(it->path(), removed);
    }
  }
}

// An apply of an earlier version of this program that a stop cut short left files of the
// upload written and the base manifest as it was, so they would read as changed here and,
// changed on the sending side as well, be held back as conflicts. Each planned path that is now
// what the sender sent is recorded into the base; the epoch stays, so the transfer still counts
// only once it is sent again and applied whole.
Status recover_apply(const vok_runtime::engine::Engine& engine, const copy::Held& held) {
  auto applying = engine.store()->records().get(kApplyingKind, held.key);
  if (!applying) return std::unexpected(HostError(applying.error()));
  if (!*applying) return {};
  auto planned = json::from_value<copy::Manifest>(**applying);
  if (planned) {
    std::vector<std::string> paths;
    for (const auto& [path, entry] : planned->entries) paths.push_back(path);
    const auto now = VOK_TRY(copy::scan(held.folder, paths));
    auto base = VOK_TRY(copy::Manifest::load(*engine.store(), held.key));
    std::vector<std::string> arrived;
    for (const auto& [path, entry] : planned->entries)
      if (const auto it = now.entries.find(path); it != now.entries.end() && it->second == entry)
        arrived.push_back(path);
    copy::record_plan(base, *planned, arrived);
    VOK_TRY(base.save(*engine.store(), held.key));
  }
  drop_temporaries(held.folder);
  (void)engine.store()->records().remove(kApplyingKind, held.key);
  return {};
}

// The staged stream's moves made in the copy's folder, then what they did stored in one step
// with the landing's removal: its receipt and, for an upload, the base manifest and the raised
// epoch.
Result<copy::Applied> finish_landing(const vok_runtime::engine::Engine& engine,
                                     const Value& landing) {
  const auto& store = *engine.store();
  const std::string key = copying::text_of(landing, "key");
  const bool bring = copying::flag_of(landing, "bring");
  const std::string id = landing_id(key, bring);
  const auto member = [&](std::string_view name) {
    return landing.is_object() ? landing.value(name, Value()) : Value();
  };
  const auto staged = json::from_value<copy::Staged>(member("staged"));
  const auto staging = staging_of(store.root(), copying::text_of(landing, "stream"));
  // An upload's: the sender's manifest and the epoch its plan was made at.
  std::optional<copy::Manifest> planned;
  std::optional<std::uint64_t> epoch;
  if (!bring) {
    if (auto read = json::from_value<copy::Manifest>(member("manifest")))
      planned = std::move(*read);
    epoch = copying::count_of(landing, "epoch");
  }
  if (!staged || !staging || (!bring && (!planned || !epoch))) {
    (void)store.records().remove(kLandingKind, id);
    return fail("a landing of the copy could not be read; the copy plans again");
  }
  const copy::Applied applied = copy::land(copying::text_of(landing, "folder"), *staging, *staged,
                                           copying::flag_of(landing, "first"));
  const Value applied_json = VOK_TRY(answers::json_of(applied));
  // An upload counts only at the epoch its plan was made at; a bring's receipt always stands.
  Value base_json;
  bool counted = true;
  if (!bring) {
    auto base = VOK_TRY(copy::Manifest::load(store, key));
    std::vector<std::string> paths = applied.written;
    paths.insert(paths.end(), applied.deleted.begin(), applied.deleted.end());
    for (auto& path : copying::strings(member("agreed"))) paths.push_back(std::move(path));
    copy::record_plan(base, *planned, paths);
    base_json = VOK_TRY(answers::json_of(base));
    counted = VOK_TRY(copy::copy_epoch(engine, key)) == *epoch;
  }
  const std::string receipt = copying::text_of(landing, "receipt");
  auto stored = store.records().transact(
      key, [&](vok_store::records::RecordTransaction& tx) -> vok_store::StoreResult<bool> {
        if (!bring) VOK_TRY(tx.put_record(kManifestKind, key, base_json));
        if (counted) VOK_TRY(tx.put_record(kReceiptKind, receipt, applied_json));
        if (counted && !bring)
          VOK_TRY(tx.put_record(copy::kEpochKind, key, copy::raised_epoch(*epoch)));
        VOK_TRY(tx.delete_record(kLandingKind, id));
        return true;
      });
  if (!stored) return std::unexpected(HostError(stored.error()));
  std::error_code ec;
  fs::remove_all(*staging, ec);
  if (!counted) return fail("the project copy changed during apply");
  return applied;
}

}  // namespace

namespace copying {

Result<copy::Staged> stage_stream(const vok_runtime::engine::Engine& engine, const fs::path& folder,
                                  const fs::path& file, std::string_view stream, bool first,
                                  const copy::Keeper& keep) {
  const fs::path staging = VOK_TRY(staging_of(engine.store()->root(), stream));
  std::error_code ec;
  fs::remove_all(staging, ec);
  auto staged = copy::stage(folder, file, first, keep, staging);
  fs::remove(file, ec);
  if (!staged) fs::remove_all(staging, ec);
  return staged;
}

void drop_staged(const vok_runtime::engine::Engine& engine, std::string_view stream) {
  std::error_code ec;
  if (auto staging = staging_of(engine.store()->root(), stream)) fs::remove_all(*staging, ec);
}

Result<copy::Applied> land_staged(const vok_runtime::engine::Engine& engine, const Value& landing) {
  const std::string key = text_of(landing, "key");
  if (auto put = engine.store()->records().put(
          kLandingKind, landing_id(key, flag_of(landing, "bring")), key, landing);
      !put) {
    drop_staged(engine, text_of(landing, "stream"));
    return std::unexpected(HostError(put.error()));
  }
  return finish_landing(engine, landing);
}

// Its call's answer went with the stop, so only a landing that still stands is an error here.
Status finish_standing(const vok_runtime::engine::Engine& engine, std::string_view key,
                       bool bring) {
  const std::string id = landing_id(key, bring);
  auto landing = engine.store()->records().get(kLandingKind, id);
  if (!landing) return std::unexpected(HostError(landing.error()));
  if (!*landing) return {};
  auto finished = finish_landing(engine, **landing);
  drop_temporaries(text_of(**landing, "folder"));
  if (finished) return {};
  auto still = engine.store()->records().exists(kLandingKind, id);
  if (still && !*still) return {};
  return std::unexpected(finished.error());
}

}  // namespace copying

namespace {

Result<Value> state_method(const Context& x, const Value& params) {
  const auto& engine = *x.engine;
  const auto held = VOK_TRY(copy::copy_of(engine, params));
  VOK_TRY(recover_apply(engine, held));
  VOK_TRY(copying::finish_standing(engine, held.key, false));
  // The base manifest read once: whether there is one, and what it holds.
  auto stored = engine.store()->records().get(kManifestKind, held.key);
  if (!stored) return std::unexpected(HostError(stored.error()));
  copy::Manifest base;
  if (*stored) {
    auto read = json::from_value<copy::Manifest>(**stored);
    if (!read) return std::unexpected(HostError(read.error().message()));
    base = std::move(*read);
  }
  const auto changes = VOK_TRY(copy::changes(held.folder, base));
  Value answer = Value::object();
  answer["project"] = Value{{"id", held.project.id.str()}, {"name", held.project.name}};
  answer["first"] = !stored->has_value();
  answer["changes"] = VOK_TRY(answers::json_of(changes));
  answer["busy"] = copy::works_in(x, held.project.id.str());
  answer["epoch"] = VOK_TRY(copy::copy_epoch(engine, held.key));
  return answer;
}

Result<Value> put_method(const Context& x, const Value& params) {
  const auto& engine = *x.engine;
  const auto held = VOK_TRY(copy::copy_of(engine, params));
  const std::string project = held.project.id.str();
  if (copy::works_in(x, project))
    return fail("work is running in this project; the copy waits until it ends");
  VOK_TRY(copying::finish_standing(engine, held.key, false));
  const std::string stream = copying::text_of(params, "stream");
  const auto epoch = copying::count_of(params, "epoch");
  const std::string receipt_id =
      fmt::format("{}:{}:{}", held.key, epoch ? std::to_string(*epoch) : std::string(), stream);
  if (epoch) {
    auto receipt = engine.store()->records().get(kReceiptKind, receipt_id);
    if (!receipt) return std::unexpected(HostError(receipt.error()));
    if (*receipt) return Value{{"done", true}, {"applied", **receipt}};
  }
  if (!epoch || *epoch != VOK_TRY(copy::copy_epoch(engine, held.key)))
    return fail("the project copy changed during this transfer; retry its plan");
  const fs::path file = VOK_TRY(copying::stream_file(engine.store()->root(), stream));

  std::string part;
  if (const std::string data = copying::text_of(params, "data"); !data.empty()) {
    auto decoded = vok_net::base64_decode(data);
    if (!decoded) return fail("the part's data is not standard base64");
    part = std::move(*decoded);
  }
  if (part.size() > kMostPartBytes) return fail("a part is too big");
  std::error_code ec;
  const std::uint64_t current = fs::exists(file, ec) ? fs::file_size(file, ec) : 0;
  const std::uint64_t offset = copying::count_of(params, "offset").value_or(0);
  if (offset != (ec ? 0 : current)) return Value{{"done", false}, {"next", ec ? 0 : current}};
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
      return fail(fmt::format("cannot write {}: {}", file.string(), std::strerror(errno)));
    std::string_view left = part;
    while (!left.empty()) {
      const ssize_t n = ::write(fd, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        return fail(fmt::format("cannot write {}: {}", file.string(), why));
      }
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0)
      return fail(fmt::format("cannot write {}: {}", file.string(), std::strerror(errno)));
  }
  if (!copying::flag_of(params, "last"))
    return Value{{"done", false}, {"next", offset + part.size()}};

  const bool first = copying::flag_of(params, "first");
  const auto manifest_it = params.find("manifest");
  if (manifest_it == params.end()) return fail("the last part carries no manifest");
  auto planned = json::from_value<copy::Manifest>(*manifest_it);
  if (!planned) return fail(planned.error().message());

  VOK_TRY(recover_apply(engine, held));
  const auto keep = [&](const std::string& path) -> Status {
    auto kept =
        vok_runtime::workspace::keep_before(*engine.store(), engine.sniffers(), project, path);
    if (!kept) return fail(kept.error().message());
    return {};
  };
  const auto head = copy::read_head(file);
  const copy::Staged staged =
      VOK_TRY(copying::stage_stream(engine, held.folder, file, stream, first, keep));
  // The deletions the stream asks for: one that finds nothing here is agreed too (deleted on
  // both sides) and leaves the base manifest with the rest.
  Value agreed = Value::array();
  if (head) {
    const copy::Applied& applied = staged.applied;
    std::set<std::string, std::less<>> told(applied.written.begin(), applied.written.end());
    told.insert(applied.deleted.begin(), applied.deleted.end());
    for (const auto& [path, why] : applied.refused) told.insert(path);
    for (const auto& path : head->deleted) {
      struct stat st {};
      if (told.contains(path) || planned->entries.contains(path) || copy::plain(path) ||
          copy::is_git(path))
        continue;
      if (::lstat((held.folder / path).c_str(), &st) != 0 && errno == ENOENT) {
        agreed.push_back(path);
        told.insert(path);
      }
    }
  }
  if (VOK_TRY(copy::copy_epoch(engine, held.key)) != *epoch) {
    copying::drop_staged(engine, stream);
    return fail("the project copy changed during apply");
  }
  const Value staged_json = VOK_TRY(answers::json_of(staged));
  const Value landing{
      {"key", held.key},          {"folder", held.folder.string()}, {"stream", stream},
      {"epoch", *epoch},          {"receipt", receipt_id},          {"first", first},
      {"manifest", *manifest_it}, {"agreed", std::move(agreed)},    {"staged", staged_json}};
  const copy::Applied applied = VOK_TRY(copying::land_staged(engine, landing));
  return Value{{"done", true}, {"applied", VOK_TRY(answers::json_of(applied))}};
}

// Every "copy_" method: under the copy's "destination" lock, one of the five by its exact name.
Result<Value> copy_call(const Context& x, std::string_view method, const Value& params,
                        const CancelToken& cancel) {
  auto guard = VOK_TRY(destination(x, params, cancel));
  if (method == "copy_state") return state_method(x, params);
  if (method == "copy_put") return put_method(x, params);
  if (method == "copy_pack") return copying::pack_method(x, params);
  if (method == "copy_part") return copying::part_method(x, params);
  if (method == "copy_settle") return copying::settle_method(x, params);
  return fail(fmt::format("unknown method `{}`", method));
}

}  // namespace

namespace copy {

void finish_landings(const vok_runtime::engine::Engine& engine) {
  const auto& store = *engine.store();
  auto standing = store.records().list(kLandingKind, std::nullopt);
  if (!standing) {
    vok_os::log::warn("vok_host", "Could not read the project copies being applied",
                      {{"error", HostError(standing.error()).message()}});
    return;
  }
  std::set<std::string, std::less<>> kept;
  for (const Value& landing : *standing) {
    const std::string key = copying::text_of(landing, "key");
    if (auto finished = copying::finish_standing(engine, key, copying::flag_of(landing, "bring"));
        !finished) {
      vok_os::log::warn("vok_host", "Could not finish applying a project copy",
                        {{"copy", key}, {"error", finished.error().message()}});
      kept.insert(copying::text_of(landing, "stream"));
    }
  }
  // What a stop left staged before it recorded the moves.
  std::error_code ec;
  for (fs::directory_iterator it(store.root() / kStagingFolder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (kept.contains(it->path().filename().string())) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
  }
}

bool works_in(const Context& x, std::string_view project) {
  for (const auto& w : x.views().working(x.conversations.all())) {
    if (!w.is_object()) continue;
    const auto p = w.find("project");
    const auto place = w.find("place");
    if (p != w.end() && p->is_string() && p->get<std::string>() == project &&
        (place == w.end() || place->is_null()))
      return true;
  }
  for (const auto& o : x.agents().orchestrators().list())
    if (o && o->project() == project && !o->team().running_tasks().empty()) return true;
  return false;
}

}  // namespace copy

std::span<const rows::Row> copy_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      // Another runtime's copy of its project, held here: every name of the family.
      rows::row("copy_").owner().refused_when_held().prefix().by_family(&copy_call),
  });
  return kRows;
}

}  // namespace vok_host
