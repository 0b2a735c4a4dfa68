// Small rules the host's methods share: a folder parameter, the id under which one chat's
// upload is staged, and the fence that drains an abandoned action request.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "vok_host/error.hpp"
#include "vok_runtime/cancel/cancel_token.hpp"

namespace vok_core::resource {
struct ResourceLocation;
}  // namespace vok_core::resource

namespace vok_host {

// Where a conversation lives: this runtime, its project and session.
using ResourceLocation = vok_core::resource::ResourceLocation;

// What a folder parameter asks for: leave the folder, reset it to the project's own, or set
// it to an absolute path.
struct LeaveFolder {
  friend bool operator==(const LeaveFolder&, const LeaveFolder&) = default;
};
struct ResetFolder {
  friend bool operator==(const ResetFolder&, const ResetFolder&) = default;
};
using FolderChange = std::variant<LeaveFolder, ResetFolder, std::filesystem::path>;

// `value` is the member as sent (none when the key is missing). Errors: "give the folder's
// full path, starting with /" for a relative text; "the folder is a path, or null for the
// project's" for any other JSON type.
Result<FolderChange> folder_change(const std::optional<nlohmann::ordered_json>& value,
                                   bool missing_means_reset);

// The staging id of an upload of one chat: the lower-case hex SHA-256 of
// "{runtime}-{session}-{upload}", `upload` being the params' text "upload".
std::string scoped_upload(const ResourceLocation& location, const nlohmann::ordered_json& params);

// Guards one action request run through the engine: armed when made, disarmed when the run
// returned. Dropped while armed (the request was abandoned), it cancels the request's token
// at once and leaves a thread that waits for the cancelled work to settle, logging "Could not
// drain an interrupted action request" when that fails.
class ActionRequestFence {
 public:
  explicit ActionRequestFence(vok_runtime::cancel::CancelToken token) : token_(std::move(token)) {}
  ActionRequestFence(const ActionRequestFence&) = delete;
  ActionRequestFence& operator=(const ActionRequestFence&) = delete;
  ~ActionRequestFence();
  void disarm() { armed_ = false; }

 private:
  vok_runtime::cancel::CancelToken token_;
  bool armed_ = true;
};

}  // namespace vok_host
