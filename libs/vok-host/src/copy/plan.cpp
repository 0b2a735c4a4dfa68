// Changes, plans and deletions of the project copy (plan.hpp).
#include "vok_host/copy/plan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/json/writer.hpp"
#include "vok_os/io_error.hpp"

namespace vok_host::copy {

namespace json = vok_core::json;

VOK_JSON_CODEC_FROM(Changes, kChanges)
namespace {

// A refused item is the JSON array [path, text].
struct RefusedPairs {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  static json::Status write(json::Writer& w, const Pairs& pairs) {
    json::Value out = json::Value::array();
    for (const auto& [path, text] : pairs) out.push_back(json::Value::array({path, text}));
    return w.value(out);
  }
  // The reading is strict: an item that is not exactly two strings fails the whole list. By then
  // `out` may already hold the items before it, so its content means something only on success.
  static json::Status read(const json::In& in, Pairs& out) {
    json::Value v;
    VOK_TRY(json::Codec<json::Value>::read(in, v));
    if (!v.is_array())
      return std::unexpected(json::Error::data("invalid type: expected a sequence"));
    out.clear();
    for (const auto& item : v) {
      if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string())
        return std::unexpected(json::Error::data("invalid type: expected a pair of texts"));
      out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
    }
    return {};
  }
};

}  // namespace

// These field names are also a stored form: the receiver keeps an Applied as an upload's receipt
// and answers a repeated last part with it.
constexpr auto kApplied =
    json::record<Applied>("struct Applied", json::field("written", &Applied::written),
                          json::field("deleted", &Applied::deleted),
                          json::field("refused", &Applied::refused).with_codec<RefusedPairs>());
VOK_JSON_CODEC_FROM(Applied, kApplied)

namespace fs = std::filesystem;

// The set gives each path once and in sorted order, even when a path stands in more than one list.
std::vector<std::string> Changes::all() const {
  std::set<std::string> paths;
  for (const auto* list : {&changed, &added, &deleted, &modes})
    paths.insert(list->begin(), list->end());
  return {paths.begin(), paths.end()};
}

// Each path lands in at most one list. `bytes` adds up the sizes of changed and added files;
// deletions and mode changes add nothing.
Result<Changes> changes(const fs::path& root, const Manifest& last) {
  Changes c;
  // One walk of the folder: a path it found is taken from its lstat then, any other path of
  // the last copy is looked at on its own. The paths of the last copy are compared first, so
  // their error comes before the walk's.
  std::unordered_map<std::string, struct stat> walked;
  auto selected = select(root, walked);
  for (const auto& [path, recorded] : last.entries) {
    if (is_git(path)) continue;
    const auto found = walked.find(path);
    auto now = found != walked.end() ? VOK_TRY(entry(root, path, found->second))
                                     : VOK_TRY(entry(root, path));
    if (!now) {
      c.deleted.push_back(path);
    } else if (now->sha256 == recorded.sha256 && now->link == recorded.link) {
      // A mode counts only while content and link target are equal, so a file with new content and
      // a new mode is listed under `changed` alone.
      if (now->mode != recorded.mode) c.modes.push_back(path);
    } else {
      c.changed.push_back(path);
      c.bytes += now->size;
    }
  }
  if (!selected) return std::unexpected(std::move(selected).error());
  for (const auto& path : selected->paths) {
    if (last.entries.contains(path)) continue;
    struct stat st {};
    const auto found = walked.find(path);
    if (found != walked.end())
      st = found->second;
    else if (::lstat((root / path).c_str(), &st) != 0)
      st = {};
    // A path that vanished since the walk has a zeroed stat here: it is still listed as added but
    // adds no bytes, as does a symbolic link.
    if (S_ISREG(st.st_mode)) c.bytes += static_cast<std::uint64_t>(st.st_size);
    c.added.push_back(path);
  }
  return c;
}

// A path deleted on both sides is no conflict and is left out, while one deleted on one side and
// edited on the other is reported.
Result<std::vector<std::string>> both_changed(const fs::path& root, const Changes& theirs,
                                              const Manifest& last) {
  const Changes ours = VOK_TRY(changes(root, last));
  const auto their_paths = theirs.all();
  const std::set<std::string> other(their_paths.begin(), their_paths.end());
  const std::set<std::string> we_deleted(ours.deleted.begin(), ours.deleted.end());
  const std::set<std::string> they_deleted(theirs.deleted.begin(), theirs.deleted.end());
  std::vector<std::string> out;
  for (const auto& path : ours.all())
    if (other.contains(path) && !(we_deleted.contains(path) && they_deleted.contains(path)))
      out.push_back(path);
  return out;
}

// Each path changed here goes to one list. With `a` and `b` changed and `c` deleted here, and
// `theirs` holding `b` and `c`, `send` is `a` and `kept_back` is `b`, `c`. Unlike in both_changed,
// a path deleted on both sides is held as well.
Result<SendPlan> plan_send(const fs::path& root, const Manifest& last,
                           const std::vector<std::string>& theirs) {
  const Changes ours = VOK_TRY(changes(root, last));
  const std::set<std::string> other(theirs.begin(), theirs.end());
  std::set<std::string> candidates, held;
  for (const auto* list : {&ours.changed, &ours.added, &ours.modes})
    candidates.insert(list->begin(), list->end());
  SendPlan plan;
  for (const auto& path : candidates) {
    if (other.contains(path))
      held.insert(path);
    else
      plan.send.push_back(path);
  }
  for (const auto& path : ours.deleted) {
    if (other.contains(path))
      held.insert(path);
    else
      plan.delete_.push_back(path);
  }
  plan.kept_back.assign(held.begin(), held.end());
  return plan;
}

// False means nothing is there, true that the path may be unlinked, and an error carries the
// reason as text. This is more than a question: a regular file is passed to `keep` before the
// answer is true.
vok_core::Expected<bool, std::string> removable(const fs::path& root, const std::string& path,
                                                const Keeper& keep) {
  auto full = checked(root, path, false);
  if (!full) return std::unexpected(full.error());
  struct stat st {};
  if (::lstat(full->c_str(), &st) != 0) {
    // ENOTDIR means a parent is no longer a folder: with `a` now a file, `a/b` cannot exist, so it
    // counts as already gone.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(vok_os::IoError::last_os_error().message());
  }
  // lstat does not follow links, so a link to a folder passes this test and can be removed as a
  // link.
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string("it is a folder here"));
  if (S_ISREG(st.st_mode))
    if (auto kept = keep(path); !kept)
      return std::unexpected("its version here could not be kept: " + kept.error().message());
  return true;
}

// The old version is kept before the unlink, so a failing `keep` leaves the file in place.
vok_core::Expected<bool, std::string> remove(const fs::path& root, const std::string& path,
                                             const Keeper& keep) {
  auto there = removable(root, path, keep);
  if (!there || !*there) return there;
  auto full = checked(root, path, false);
  if (!full) return std::unexpected(full.error());
  if (::unlink(full->c_str()) != 0)
    return std::unexpected(vok_os::IoError::last_os_error().message());
  fs::path folder = full->parent_path();
  const fs::path top = root.lexically_normal();
  // Folders left empty are removed upwards, and rmdir's refusal of a non-empty one ends the climb
  // without failing the removal. For root `/p` and `a/b/c.txt` it tries `/p/a/b`, then `/p/a`, and
  // stops at `/p`. The size test matters for a root written `/p/`: its normal form keeps the slash
  // and never equals `/p`, but 2 characters are not more than 3.
  while (folder.lexically_normal() != top && folder.string().size() > top.string().size()) {
    if (::rmdir(folder.c_str()) != 0) break;
    folder = folder.parent_path();
  }
  return true;
}

}  // namespace vok_host::copy
