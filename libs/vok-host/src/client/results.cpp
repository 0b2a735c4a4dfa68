// The results of a conversation and their files (api.hpp): the produced artifacts of a chat's
// tool calls or of an agent's tasks, listed at most 50 at a time, and one of them opened for
// download under a size limit, read whole before the answer is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <set>
#include <string>

#include <fmt/format.h>

#include "../context.hpp"
#include "../conversations.hpp"
#include "api.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_host::client {

namespace {

// Caps the list at 50 entries, and also the number of invocations read for a plain chat.
// result_file opens only what results lists, so raising or lowering this number also changes which
// results can be downloaded: a 51st qualifying result is answered as result_missing.
constexpr std::size_t kMostResults = 50;

// The text is left empty for kinds that speak for themselves, such as chat_missing; the store
// failures below pass the message of the underlying error.
ResultFailure failure(ResultFailure::Kind kind, std::string text = {}) {
  return ResultFailure{kind, HostError(std::move(text))};
}

// Accepts exactly 64 hex digits in either case. result_file requires this form before the id
// reaches the artifact lookup and the blob path.
bool hex64(std::string_view id) {
  return id.size() == 64 && std::ranges::all_of(id, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A produced artifact that is not a pre-change copy.
bool qualifies(const vok_core::Artifact& a) {
  // Artifacts with another provenance give a null pointer here and do not count as results.
  const auto* produced = std::get_if<vok_core::artifact::Produced>(&a.provenance);
  if (!produced) return false;
  const auto& meta = *a.meta;
  // Only a boolean true under "before" drops the artifact. With {"before": false}, {"before":
  // "true"} or metadata that is not an object it still qualifies.
  if (meta.is_object())
    if (const auto before = meta.find("before");
        before != meta.end() && before->is_boolean() && before->get<bool>())
      return false;
  return true;
}

// `project` is the label to show, not a project id, while `conversation` becomes part of the
// download path. A creation time that cannot be formatted is a store failure, which ends the
// caller's whole listing instead of dropping one entry.
vok_core::Expected<vok_protocol::ResultSummary, ResultFailure> summary_of(
    const vok_core::Artifact& a, std::string_view project, std::string_view conversation) {
  auto created = vok_core::time::format_rfc3339(a.created_at);
  if (!created)
    return std::unexpected(failure(ResultFailure::Kind::store, created.error().message()));
  return vok_protocol::ResultSummary{
      .id = a.id.str(),
      .title = a.name,
      .project = std::string(project),
      .created_at = std::move(*created),
      .kind = std::string(a.kind.as_tag()),
      .byte_count = a.size,
      .preview_text = std::nullopt,
      .download_path = fmt::format("/client/v1/chats/{}/results/{}", conversation, a.id.str())};
}

// The bytes of a result read whole, handed out in pieces as the answer is written.
class BufferBody final : public vok_server::ResultBody {
 public:
  explicit BufferBody(std::string bytes) : bytes_(std::move(bytes)) {}
  vok_server::ServerResult<std::size_t> read(char* into, std::size_t size) override {
    // at_ never passes the size of bytes_, so the subtraction cannot wrap. For 10 bytes read 4 at
    // a time the calls return 4, 4, 2 and then 0, which marks the end.
    const std::size_t n = std::min(size, bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, into);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// The content of an opened file: at most `most` + 1 bytes into a buffer that starts at
// `length`, so a file that grew past `most` is seen; a read error is its errno.
std::expected<std::string, int> read_at_most(const vok_os::fs::File& file, std::uint64_t length,
                                             std::uint64_t most) {
  std::string bytes;
  // The length only sizes the first allocation; the loop below decides how much is read, whether
  // the file has shrunk or grown since its status was taken.
  bytes.reserve(static_cast<std::size_t>(length));
  // The one extra byte tells a file of exactly `most` bytes from a longer one. With `most` 10 and
  // a file of 15 bytes, 11 bytes come back and the caller sees 11 > 10.
  const std::uint64_t limit = most + 1;
  char piece[65536];
  while (bytes.size() < limit) {
    // The last piece shrinks so that the total stops at the limit: with `most` 100000, full reads
    // ask for 65536 bytes and then 34465.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, limit - bytes.size()));
    const ssize_t n = ::read(file.fd(), piece, want);
    // A signal that interrupts the read before any data arrived is no failure, so the same piece
    // is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    bytes.append(piece, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

// An agent's results come from the outputs of its tasks, taken from the last task back; a plain
// chat's come from the invocations recorded under its session. Artifacts that are gone or do not
// qualify are skipped, whereas a store error fails the whole list.
vok_core::Expected<std::vector<vok_protocol::ResultSummary>, ResultFailure> Api::results(
    std::string_view id) const {
  const auto& store = *host_.engine_->store();
  auto agent = agent_of(id);
  if (!agent) return std::unexpected(failure(ResultFailure::Kind::store, agent.error().chain()));
  std::vector<vok_protocol::ResultSummary> out;
  std::set<std::string, std::less<>> seen;
  if (*agent) {
    const auto& a = **agent;
    std::optional<std::string> thread;
    // An id that neither starts with "agent:" nor equals the agent's own session names one of its
    // threads, and narrows the tasks to that thread.
    if (!id.starts_with("agent:") && a.record.session != id) thread = std::string(id);
    auto tasks = agent_tasks(a, thread);
    if (!tasks) return std::unexpected(failure(ResultFailure::Kind::store, tasks.error().chain()));
    for (auto t = tasks->rbegin(); t != tasks->rend(); ++t) {
      for (const auto& ref : t->outputs) {
        if (out.size() >= kMostResults) return out;
        // Several tasks can name the same output. The id is noted before the lookup, so a repeated
        // one is not fetched again even if it was skipped the first time.
        if (!seen.insert(ref.id).second) continue;
        auto artifact = store.projects().get_artifact(a.record.scope, ref.id);
        if (!artifact)
          return std::unexpected(failure(ResultFailure::Kind::store, artifact.error().message()));
        if (!*artifact || !qualifies(**artifact)) continue;
        // The download path carries the agent's own id even when a thread was asked for;
        // result_file lists by that same id.
        out.push_back(VOK_TRY(summary_of(**artifact, a.project.name, a.id())));
      }
    }
    return out;
  }
  auto session = store.sessions().get(id);
  if (!session)
    return std::unexpected(failure(ResultFailure::Kind::store, session.error().message()));
  if (!*session) return std::unexpected(failure(ResultFailure::Kind::chat_missing));
  const auto p = (*session)->find("project");
  // A chat without a project has no place to look up artifacts, so it is answered like a chat that
  // does not exist.
  if (p == (*session)->end() || !p->is_string() || p->get_ref<const std::string&>().empty())
    return std::unexpected(failure(ResultFailure::Kind::chat_missing));
  const std::string project = p->get<std::string>();
  auto stored = store.projects().get(project);
  if (!stored)
    return std::unexpected(failure(ResultFailure::Kind::store, stored.error().message()));
  // A missing project record does not fail the list; only the label falls back.
  const std::string label = *stored ? (*stored)->name : std::string("VOK");
  // The slash ends the session id in the prefix: "session:ab/" does not match work recorded under
  // "session:abc/".
  auto invocations = store.invocations().list_with_work_prefix(
      project, fmt::format("session:{}/", id), kMostResults);
  if (!invocations)
    return std::unexpected(failure(ResultFailure::Kind::store, invocations.error().message()));
  for (const auto& invocation : *invocations) {
    for (const auto& artifact_id : invocation.produced) {
      if (out.size() >= kMostResults) return out;
      if (!seen.insert(artifact_id.str()).second) continue;
      auto artifact = store.projects().get_artifact(project, artifact_id.str());
      if (!artifact)
        return std::unexpected(failure(ResultFailure::Kind::store, artifact.error().message()));
      if (!*artifact || !qualifies(**artifact)) continue;
      // std::get cannot throw here, because qualifies has just accepted only produced artifacts.
      const auto& produced = std::get<vok_core::artifact::Produced>((*artifact)->provenance);
      if (produced.invocation != invocation.id) continue;
      out.push_back(VOK_TRY(summary_of(**artifact, label, id)));
    }
  }
  return out;
}

// A result is opened only if results lists it for this chat or agent. The size limit is then
// checked three times: on the stored record, on the opened file's status and on the bytes actually
// read.
vok_core::Expected<vok_server::ResultFile, ResultFailure> Api::result_file(
    std::string_view chat, std::string_view result, std::uint64_t max_bytes) const {
  const auto& store = *host_.engine_->store();
  auto agent = agent_of(chat);
  if (!agent) return std::unexpected(failure(ResultFailure::Kind::store, agent.error().chain()));
  std::string scope;
  std::vector<vok_protocol::ResultSummary> listed;
  if (*agent) {
    listed = VOK_TRY(results((*agent)->id()));
    scope = (*agent)->record.scope;
  } else {
    auto session = store.sessions().get(chat);
    if (!session)
      return std::unexpected(failure(ResultFailure::Kind::store, session.error().message()));
    if (!*session) return std::unexpected(failure(ResultFailure::Kind::chat_missing));
    const auto p = (*session)->find("project");
    if (p == (*session)->end() || !p->is_string() || p->get_ref<const std::string&>().empty())
      return std::unexpected(failure(ResultFailure::Kind::chat_missing));
    if (!hex64(result)) return std::unexpected(failure(ResultFailure::Kind::result_missing));
    scope = p->get<std::string>();
    listed = VOK_TRY(results(chat));
  }
  if (std::ranges::none_of(listed, [&](const auto& r) { return r.id == result; }))
    return std::unexpected(failure(ResultFailure::Kind::result_missing));
  // For an agent this is the first check of the id's form; for a plain chat it was already made
  // before the listing.
  if (!hex64(result)) return std::unexpected(failure(ResultFailure::Kind::result_missing));
  auto artifact = store.projects().get_artifact(scope, result);
  if (!artifact)
    return std::unexpected(failure(ResultFailure::Kind::store, artifact.error().message()));
  if (!*artifact) return std::unexpected(failure(ResultFailure::Kind::result_missing));
  const auto& record = **artifact;
  if (record.id.str() != result || record.size > max_bytes)
    return std::unexpected(failure(ResultFailure::Kind::too_large));
  const auto path = store.blobs().path(record.id.str());
  if (!path) return std::unexpected(failure(ResultFailure::Kind::result_missing));
  auto file = vok_os::fs::File::open(*path, O_RDONLY);
  if (!file) {
    // A file that is absent from the blob store counts as a missing result; any other failure to
    // open it is a store failure.
    if (file.error().kind() == vok_os::IoErrorKind::not_found)
      return std::unexpected(failure(ResultFailure::Kind::result_missing));
    return std::unexpected(failure(ResultFailure::Kind::store, file.error().message()));
  }
  // The status is taken from the open descriptor, not from the path, so it describes the very file
  // that is read next.
  auto status = file->status();
  if (!status)
    return std::unexpected(failure(ResultFailure::Kind::store, status.error().message()));
  if (!S_ISREG(status->st_mode) || static_cast<std::uint64_t>(status->st_size) > max_bytes)
    return std::unexpected(failure(ResultFailure::Kind::too_large));
  auto bytes = read_at_most(*file, static_cast<std::uint64_t>(status->st_size), max_bytes);
  if (!bytes)
    return std::unexpected(
        failure(ResultFailure::Kind::store,
                fmt::format("could not read the result: {}", std::strerror(bytes.error()))));
  // Catches a file that grew after its status was taken: read_at_most then returns one byte more
  // than the limit.
  if (bytes->size() > max_bytes) return std::unexpected(failure(ResultFailure::Kind::too_large));
  // Taken from the bytes read, not from the record, so that it matches what the body hands out,
  // and taken before the bytes are moved into the body.
  const std::uint64_t size = bytes->size();
  return vok_server::ResultFile{.name = record.name,
                                .kind = std::string(record.kind.as_tag()),
                                .size = size,
                                .body = std::make_unique<BufferBody>(std::move(*bytes))};
}

}  // namespace vok_host::client
