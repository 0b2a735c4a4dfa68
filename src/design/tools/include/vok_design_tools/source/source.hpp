// The design tool's source: the one object through which the action engine learns of the
// `design` tool and through which every agent action on designs reaches a project's design
// records. It is a tool source, not a fixed adapter: for each project it offers no tool, the
// legacy adapter or the point adapter, as the project's catalog mode says, and it reserves the
// tool name "design" for itself.
//
// One shared state (`SourceState`) sits behind the source, both adapters and the design host
// calls; every `DesignSource` made from the same state sees the same engine, availability,
// last failure and live turns.
//
// Start-up (the composition root): one source is made, offered to the engine while the engine
// is still unshared (`Registrar::try_add_source`), then bound to the shared engine (`bind`); when
// the engine refused it, it is marked unavailable with the refusal's text (`mark_unavailable`).
// A failure of either stops the start.
//
// Turns. Every change an agent causes in a design project is tied to its turn: a lifecycle is
// registered with the turn's commit fence (its identity "design:<P>:<H>" for the legacy format,
// "design-v2:<P>:<H>" for the point format, P the project, H the hex SHA-256 of the turn id);
// its start hook registers the turn with the project's design control, and when the turn ends
// it stops the registration (a cancelled turn) or finishes it. A lifecycle holds the turn's
// lease (an exclusive lock of this project and turn) from the moment it is built; the fence
// owns it strongly and the source only weakly, so the lease lives exactly as long as the turn.
// Hooks retry a busy project every 10 ms for 2 s ("Project is busy" after that).
//
// Lock order: a turn's commit-fence lock before the project lock.
//
// Thread safety: every operation may be called from any thread. `lifecycle`,
// `point_lifecycle`, `register_point_mutation`, `propose_point` and `recover` block on files
// and the record store; they are called from the threads that run actions or host calls,
// never from one that must stay responsive.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_design/error.hpp"
#include "vok_design/model/proposal.hpp"
#include "vok_tools/commit_fence.hpp"
#include "vok_tools/tool_source.hpp"

namespace vok_design::core_source {
class CoreSource;
}  // namespace vok_design::core_source
namespace vok_design::project {
struct TurnSession;
}  // namespace vok_design::project
namespace vok_runtime::engine {
class Engine;
}  // namespace vok_runtime::engine

namespace vok_design_tools {

using Engine = vok_runtime::engine::Engine;
using vok_design::Result;
using vok_design::Status;
using vok_design::core_source::CoreSource;

// The tool name the source reserves and both adapters answer to.
inline constexpr std::string_view kToolName = "design";

// The point turn's session, filled by the lifecycle's start hook and held as long as the
// lifecycle lives.
struct SessionSlot {
  std::mutex mutex;
  std::shared_ptr<vok_design::project::TurnSession> session;  // none until the turn registered
};

// A point turn's lifecycle with its session slot.
struct PointTurn {
  std::shared_ptr<vok_tools::TurnLifecycle> lifecycle;
  std::shared_ptr<SessionSlot> session;
};

// The last failure of deciding a project's adapter: the project and the message.
struct SourceFailure {
  std::string project;
  std::string message;
  friend bool operator==(const SourceFailure&, const SourceFailure&) = default;
};

// What every handle of the design tool shares. Each member has its own mutex; none is held
// while another is taken, except that building a lifecycle holds its map's mutex while it
// takes the turn's lease.
struct SourceState {
  mutable std::mutex failure_mutex;
  std::optional<SourceFailure> failure;

  // Set once each.
  mutable std::mutex cells_mutex;
  std::optional<std::string> unavailable;
  std::optional<std::weak_ptr<const Engine>> engine;

  // Live turns by lifecycle key; dead entries are purged at every lookup.
  std::mutex legacy_mutex;
  std::map<std::string, std::weak_ptr<vok_tools::TurnLifecycle>, std::less<>> legacy_turns;
  struct PointEntry {
    std::weak_ptr<vok_tools::TurnLifecycle> lifecycle;
    std::weak_ptr<SessionSlot> session;
  };
  std::mutex point_mutex;
  std::map<std::string, PointEntry, std::less<>> point_turns;

  // One read of a project's designs at a time in this process, by owner: the reads of one
  // batch of tool calls run side by side, and each takes the project's lock without waiting,
  // so without this queue one of them would fail "Project is busy" because of the other.
  // Entries live as long as the state (one per project read), so a held turn's mutex stays.
  std::mutex reads_mutex;
  std::map<std::string, std::mutex, std::less<>> project_reads;
};

class DesignSource final : public vok_tools::ToolSource {
 public:
  // A source over a new, empty state.
  DesignSource();
  // A source over `state` (a clone of another handle).
  explicit DesignSource(std::shared_ptr<SourceState> state);

  const std::shared_ptr<SourceState>& state() const { return state_; }

  // ---- ToolSource ----

  // Always none: the tool is offered only for a project.
  std::vector<std::shared_ptr<vok_tools::Adapter>> adapters() override;
  // None, one legacy adapter or one point adapter, by the project's catalog mode. Never
  // fails: a failure to decide is kept as the state's `failure` (a success clears it) and
  // the project gets no tool.
  std::vector<std::shared_ptr<vok_tools::Adapter>> adapters_for(
      std::string_view project_id) override;
  // ["design"].
  std::vector<std::string> reserved_names() override;

  // ---- availability ----

  // Keeps a weak reference to the engine; "Design source is already bound" the second time.
  Status bind(const std::shared_ptr<const Engine>& engine) const;
  // Keeps why the tool cannot work in this process; "Design availability was already set" the
  // second time.
  Status mark_unavailable(std::string reason) const;
  // The bound engine: "Design Studio is unavailable: <reason>" once marked unavailable,
  // "Design Studio is unavailable" when unbound or the engine is gone.
  Result<std::shared_ptr<const Engine>> engine() const;
  // A new record source of `project_id` over the engine (nothing is cached).
  Result<std::shared_ptr<CoreSource>> source(std::string_view project_id) const;
  // The last failure `adapters_for` met, if the next decision has not cleared it.
  std::optional<SourceFailure> failure() const;
  // Why the tool cannot work in this process, once `mark_unavailable` said so.
  std::optional<std::string> unavailable() const;

  // ---- turns ----

  // The legacy lifecycle of `turn_id` in the source's project: the live one of this turn, or a
  // new one holding the turn's lease ("Cannot hold turn lease: Busy" while another holds it).
  Result<std::shared_ptr<vok_tools::TurnLifecycle>> lifecycle(const CoreSource& source,
                                                              std::string_view turn_id) const;
  // The same for a point turn, with its session slot and a new turn nonce.
  Result<PointTurn> point_lifecycle(const CoreSource& source, std::string_view turn_id) const;
  // Registers the fence's turn with the point project before a change: "The design turn
  // stopped" when the turn has ended or was cancelled.
  Status register_point_mutation(const CoreSource& source, vok_tools::CommitFence& fence) const;
  // Registers the turn and stores the agent's proposal under "p-" and the hex SHA-256 of the
  // invocation id, committed only while the turn is active ("The turn stopped" otherwise).
  Result<vok_design::model::Proposal> propose_point(const CoreSource& source,
                                                    std::string_view project_id,
                                                    std::string_view turn_id,
                                                    std::string_view invocation_id,
                                                    const vok_design::model::ProposalDraft& draft,
                                                    vok_tools::CommitFence& fence) const;
  // Stops every registered legacy turn whose lease owner is gone: how many it stopped.
  Result<std::uint64_t> recover(const CoreSource& source) const;

 private:
  std::shared_ptr<SourceState> state_;
};

// The lifecycle key of a turn: "design:" (legacy) or "design-v2:" (point), the project, ":"
// and the hex SHA-256 of the turn id.
std::string lifecycle_key(bool point, std::string_view project, std::string_view turn_id);
// "p-" or "d-" and the hex SHA-256 of the invocation id: the identity one invocation always
// derives.
std::string derived_identity(std::string_view prefix, std::string_view invocation_id);

}  // namespace vok_design_tools
