/*
 * Turns a request's folder value into one of three folder changes, derives a session-bound key for
 * a named upload, and cancels the token of a fence destroyed while armed. These parts share no
 * state.
 */
#include "vok_host/state.hpp"

#include <nlohmann/json.hpp>

#include "context.hpp"
#include "params.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/resource.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/spare_threads.hpp"

namespace vok_host {

Result<FolderChange> folder_change(const std::optional<nlohmann::ordered_json>& value,
                                   bool missing_means_reset) {
  // Absence means what the caller chose, while an explicit null below resets in either case.
  if (!value) {
    if (missing_means_reset) return FolderChange(ResetFolder{});
    return FolderChange(LeaveFolder{});
  }
  if (value->is_null()) return FolderChange(ResetFolder{});
  if (value->is_string()) {
    std::filesystem::path path(value->get<std::string>());
    // Judged from the text, not the disk: "/srv/a" passes; "srv/a" and an empty string are
    // refused.
    if (!path.is_absolute()) return fail("give the folder's full path, starting with /");
    return FolderChange(std::move(path));
  }
  return fail("the folder is a path, or null for the project's");
}

namespace {

// The upload a call names by its "upload".
struct UploadNamed {
  std::string upload;
};
constexpr auto kUploadNamed =
    params::record<UploadNamed>(params::field("upload", &UploadNamed::upload));

}  // namespace

// Runtime "r", session "s" and upload "u" hash as "r-s-u", so another session gets another key.
std::string scoped_upload(const ResourceLocation& location, const nlohmann::ordered_json& p) {
  return vok_core::hash::sha256_hex(location.runtime + "-" + location.session + "-" +
                                    params::read(kUploadNamed, p).upload);
}

ActionRequestFence::~ActionRequestFence() {
  if (!armed_) return;
  token_.cancel();
  static vok_os::sync::SpareThreads& drains = vok_os::sync::SpareThreads::kept("vok-drain");
  // The wait runs on a spare thread so the destructor need not block, with its own token copy
  // because the fence may be gone first.
  drains.start([token = token_] {
    if (auto drained = token.wait_for_commit(); !drained)
      vok_os::log::error("vok_host", "Could not drain an interrupted action request",
                         {{"error", drained.error().message()}});
  });
}

}  // namespace vok_host
