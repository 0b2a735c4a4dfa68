// The changes of a folder since the last settled copy, the plan of one transfer from this
// side (what it changed alone is sent or deleted there, what both sides changed is kept back
// for the person), what the receiving side did with a transfer, and the deletion of one path
// by an incoming transfer (its version kept first by the caller's keeper).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/json/record.hpp"
#include "vok_host/copy/manifest.hpp"

namespace vok_host::copy {

struct Changes {
  std::vector<std::string> changed, added, deleted, modes;
  std::uint64_t bytes = 0;
  // Every path of the four lists, byte-wise, once.
  std::vector<std::string> all() const;
  friend bool operator==(const Changes&, const Changes&) = default;
};
VOK_JSON_CODEC(Changes);
// Its members as written (and as the page reads them inside "place_changes").
inline constexpr auto kChanges = vok_core::json::record<Changes>(
    "struct Changes", vok_core::json::field("changed", &Changes::changed),
    vok_core::json::field("added", &Changes::added),
    vok_core::json::field("deleted", &Changes::deleted),
    vok_core::json::field("modes", &Changes::modes),
    vok_core::json::field("bytes", &Changes::bytes));

struct Applied {
  std::vector<std::string> written, deleted;
  std::vector<std::pair<std::string, std::string>> refused;
  friend bool operator==(const Applied&, const Applied&) = default;
};
VOK_JSON_CODEC(Applied);

struct SendPlan {
  std::vector<std::string> send, delete_, kept_back;
};

Result<Changes> changes(const std::filesystem::path& root, const Manifest& last);
Result<std::vector<std::string>> both_changed(const std::filesystem::path& root,
                                              const Changes& theirs, const Manifest& last);
Result<SendPlan> plan_send(const std::filesystem::path& root, const Manifest& last,
                           const std::vector<std::string>& theirs);

// Called with a regular file's relative path just before it is deleted; an error refuses the
// deletion.
using Keeper = std::function<Status(const std::string& path)>;
// Whether something was deleted, or the refusal.
vok_core::Expected<bool, std::string> remove(const std::filesystem::path& root,
                                             const std::string& path, const Keeper& keep);
// The checks of `remove` and its keeper, without deleting: whether there is something to
// delete, or the refusal.
vok_core::Expected<bool, std::string> removable(const std::filesystem::path& root,
                                                const std::string& path, const Keeper& keep);

}  // namespace vok_host::copy
