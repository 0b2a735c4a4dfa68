// Sending a project copy to a place (send.hpp): the place's state of its copy, the plan (the
// first copy's selection, else what changed here alone), one pack stream checked against the
// folder after packing, its delivery in parts, and the stored manifest of what the place now
// holds.
#include "send.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "receiver.hpp"

#include "../context.hpp"
#include "vok_core/hash.hpp"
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
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/store.hpp"

namespace vok_host::copying {

namespace fs = std::filesystem;
namespace json = vok_core::json;

Result<Value> on_place(const Context& x, std::string_view place, std::string_view method,
                       Value params) {
  auto reply = x.followed_links().chat(place, method, std::move(params));
  if (!reply) return std::unexpected(host_error(reply.error()));
  return std::move(*reply);
}

// The place's "changes", or none changed when they do not read as changes.
copy::Changes changes_in(const Value& state) {
  if (!state.is_object()) return {};
  const auto it = state.find("changes");
  if (it == state.end()) return {};
  auto read = json::from_value<copy::Changes>(*it);
  return read ? std::move(*read) : copy::Changes{};
}

Result<Value> copy_send(const Context& x, std::string_view place, const vok_core::Project& project,
                        bool big, const vok_os::sync::CancelToken& cancel) {
  const auto& engine = *x.engine;
  const vok_store::Store& store = *engine.store();
  const std::string key = VOK_TRY(copy::copy_key(x.followed_links(), place, project.id.str()));
  auto guard = x.copy_locks().lock("origin", key)->lock(cancel);
  if (!guard) return fail(std::string(vok_os::sync::to_string(guard.error())));

  // A bring that a stop cut short while its files moved in is finished before the folder is
  // read, so that what goes is one version of it.
  VOK_TRY(finish_standing(engine, key, true));
  const Value state = VOK_TRY(on_place(x, place, "copy_state", copy::origin(engine, project)));
  if (flag_of(state, "busy")) return Value{{"busy", true}};
  auto folder = vok_runtime::workspace::workspace_dir(store, project.id.str());
  if (!folder) return fail(folder.error().message());
  const copy::Manifest stored = VOK_TRY(copy::Manifest::load(store, key));
  const bool first = flag_of(state, "first");
  const std::uint64_t epoch = count_of(state, "epoch").value_or(0);

  copy::SendPlan plan;
  bool with_git = false;
  if (first) {
    const copy::Selection selection = VOK_TRY(copy::select(*folder));
    if ((selection.files > kMostFirstFiles || selection.bytes > kMostFirstBytes) && !big)
      return Value{{"ask", Value{{"bytes", selection.bytes}, {"files", selection.files}}}};
    plan.send = selection.paths;
    with_git = selection.from_git;
  } else {
    const copy::Changes theirs = changes_in(state);
    plan = VOK_TRY(copy::plan_send(*folder, stored, theirs.all()));
    // A path deleted on both sides is agreed, not held back: its deletion goes (and finds
    // nothing there), so both records forget it. Held back, it would be listed after every send
    // for ever, since neither side has a version the person could choose.
    const std::set<std::string, std::less<>> they_deleted(theirs.deleted.begin(),
                                                          theirs.deleted.end());
    std::vector<std::string> kept;
    for (auto& path : plan.kept_back) {
      struct stat st {};
      if (they_deleted.contains(path) && ::lstat((*folder / path).c_str(), &st) != 0 &&
          errno == ENOENT)
        plan.delete_.push_back(std::move(path));
      else
        kept.push_back(std::move(path));
    }
    plan.kept_back = std::move(kept);
    if (plan.send.empty() && plan.delete_.empty())
      return Value{{"sent", 0}, {"kept_back", plan.kept_back}};
  }

  std::vector<std::string> paths = plan.send;
  paths.insert(paths.end(), plan.delete_.begin(), plan.delete_.end());
  const copy::Manifest planned = VOK_TRY(copy::scan(*folder, paths));
  std::string id = vok_core::ids::random_uuid();
  std::erase(id, '-');
  const fs::path file = VOK_TRY(stream_file(store.root(), id));
  std::error_code ec;
  if (auto packed = copy::pack(*folder, plan.send, plan.delete_, with_git, file); !packed) {
    fs::remove(file, ec);
    return std::unexpected(packed.error());
  }
  auto matches = copy::plan_matches(*folder, planned, paths);
  if (!matches || !*matches) {
    fs::remove(file, ec);
    if (!matches) return std::unexpected(matches.error());
    return fail("the project changed while its transfer was packed; retry its plan");
  }
  const copy::Applied applied =
      VOK_TRY(send_stream(x, place, project, file, epoch, planned, first));

  copy::Manifest held;
  if (!first) held = VOK_TRY(copy::Manifest::load(store, key));
  copy::record_plan(held, planned, paths);
  VOK_TRY(held.save(store, key));

  Value refused = Value::array();
  for (const auto& [path, why] : applied.refused) refused.push_back(Value::array({path, why}));
  Value answer = Value::object();
  answer["sent"] = applied.written.size() + applied.deleted.size();
  answer["kept_back"] = plan.kept_back;
  answer["refused"] = std::move(refused);
  return answer;
}

Result<copy::Applied> send_stream(const Context& x, std::string_view place,
                                  const vok_core::Project& project, const fs::path& file,
                                  std::uint64_t epoch, const copy::Manifest& manifest, bool first) {
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(fmt::format("cannot read {}", file.string()));
    // In large reads: a character at a time through the stream's iterators, a stream of some
    // MiB cost the sending side most of its work.
    std::string chunk(std::size_t{1} << 16, '\0');
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
      bytes.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return fail(fmt::format("cannot read {}", file.string()));
  }
  std::error_code ec;
  fs::remove(file, ec);
  if (bytes.empty()) return fail("nothing to send");
  const std::string stream = vok_core::hash::sha256_hex(bytes);
  const Value manifest_json = VOK_TRY(answers::json_of(manifest));

  for (std::uint64_t offset = 0;;) {
    const std::uint64_t end = std::min<std::uint64_t>(bytes.size(), offset + kSendPartBytes);
    Value part = copy::origin(*x.engine, project);
    part["stream"] = stream;
    part["data"] = vok_net::base64(std::string_view(bytes).substr(offset, end - offset));
    part["offset"] = offset;
    part["last"] = end == bytes.size();
    part["first"] = first;
    part["epoch"] = epoch;
    part["manifest"] = manifest_json;
    const Value reply = VOK_TRY(on_place(x, place, "copy_put", std::move(part)));
    if (flag_of(reply, "done")) {
      const auto it = reply.find("applied");
      if (it == reply.end()) return fail("the receiving computer did not say what it applied");
      auto applied = json::from_value<copy::Applied>(*it);
      if (!applied)
        return fail(
            fmt::format("the receiving computer's account of the transfer does not read: {}",
                        applied.error().message()));
      return std::move(*applied);
    }
    const auto next = count_of(reply, "next");
    if (!next) return fail("the receiving computer did not acknowledge the transfer");
    if (*next > bytes.size()) return fail("the receiving computer acknowledged an invalid offset");
    offset = *next;
  }
}

}  // namespace vok_host::copying
