// The client API of the host: what a paired phone or browser reads and changes through the
// client server's routes (vok_server/client_calls.hpp).
//
//   views      home, the chat list, one conversation (a plain chat or an agent's), projects,
//              computers, every agent, an agent's conversations, the models; built afresh per
//              call from the host's own methods and the store, all or nothing
//   chats      a device's new chat, its id derived from the device and the request id, so the
//              same request finds the chat made the first time
//   mutations  numbered, digest-guarded changes ("chat.send", "chat.model", "project.create",
//              "agent.create", "attention.answer", "agent.conversation.start"), one row each
//              (its shape, its own checks, its effect), applied at most
//              once per device and epoch and answered with a receipt stored beside them:
//              records "client_mutation" (id "{device}:{epoch}:{counter}"),
//              "client_mutation_highwater" (id "{device}:{epoch}", the highest counter taken)
//              and "client_mutation_open" (the change's id: a mark of each change still
//              accepted, what the replay lists). A settled change keeps what a repeat of it is
//              answered by, not its input, and only a device's newest kKeptSettled of each
//              epoch are kept: a repeat of an older one is already applied
//   results    the files a conversation produced, listed and opened for download in pieces
//
// Locks: every mutation, every replayed one and every chat creation runs under the one
// client-mutation lock (first come first served, cancellable), from the counter's reading to
// its answer. A send to a plain chat holds the host's send lock too, from the chat's lookup to
// the end of its confirmation (the chat's last stored turn read up to 100 times, 10 ms apart),
// so a change of another device, the same device's next one and the window's own send wait
// until it is settled.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "items.hpp"
#include "vok_orchestrate/admit/records.hpp"
#include "vok_os/sync/mutex.hpp"
#include "vok_protocol/models.hpp"
#include "vok_protocol/mutations.hpp"
#include "vok_protocol/snapshots.hpp"
#include "vok_runtime/router/router.hpp"
#include "vok_server/client_calls.hpp"

namespace vok_host {
class Conversations;
}  // namespace vok_host

namespace vok_orchestrate {
class Orchestrator;
}  // namespace vok_orchestrate

namespace vok_host::testing {
struct ClientLockAccess;
}  // namespace vok_host::testing

namespace vok_host::client {

using CancelToken = vok_os::sync::CancelToken;
using vok_server::ChatCreateFailure;
using vok_server::ClientView;
using vok_server::MutationFailure;
using vok_server::ResultFailure;

inline constexpr std::string_view kMutationKind = "client_mutation";
inline constexpr std::string_view kHighwaterKind = "client_mutation_highwater";
// The mark of a change still open, under the change's id: {"change": the id}.
inline constexpr std::string_view kOpenKind = "client_mutation_open";
// That the store's open changes are marked: written once, by the first replay over a store.
inline constexpr std::string_view kLayoutKind = "client_mutation_layout";
inline constexpr std::string_view kLayoutId = "open";
// The settled changes kept per device and epoch, its newest: a device sends its next change
// only once the one before is settled, so it repeats only its last few.
inline constexpr std::uint64_t kKeptSettled = 64;
// The longest target a change may name (a chat, an agent's address, a project, a question):
// a settled change keeps it.
inline constexpr std::size_t kMostTargetBytes = 4096;
inline constexpr std::string_view kAgentUnavailable = "that agent conversation is unavailable";

// The reasons of a failed mutation, in the order they are judged.
using MutationKind = MutationFailure::Kind;

// The tracked work a chat is bound to: the target its latest receipt was admitted for, that
// receipt, and the orchestrator of the chat's project.
struct ClientWork {
  vok_orchestrate::admission::WorkTarget target;
  vok_orchestrate::admission::WorkReceipt receipt;
  std::shared_ptr<vok_orchestrate::Orchestrator> orchestrator;
};

// A model chosen by a client, ready for a chat: its canonical text and its router.
struct PreparedModel {
  std::string canonical;
  vok_runtime::router::ModelRouter router;
};

class Api {
 public:
  explicit Api(Conversations& host);
  ~Api();

  // ---- views ----
  Result<Value> view(ClientView view, std::string_view argument, const CancelToken& cancel);
  Result<std::optional<Value>> agent_conversations(std::string_view project,
                                                   std::string_view agent);
  Result<Value> models(std::string_view route_id, const CancelToken& cancel);

  // ---- agents ----
  Result<std::vector<ClientAgent>> agents() const;
  // The agent a chat id or an "agent:{project}:{name}" address belongs to; none for a plain
  // chat; the error kAgentUnavailable for an address that names no listed agent.
  Result<std::optional<ClientAgent>> agent_of(std::string_view id) const;
  // Whether the approval `id` names (a number: the host's own; a text: an orchestrated task's
  // question) still waits for its answer.
  bool approval_waits(const Value& id) const;
  // Whether the answer `choice` to the approval `id` could be taken from a device at all: one
  // of the answers an approval offers, and, for the host's own approvals, one a device may
  // give (only the owner allows connecting accounts and installing tools).
  bool answer_can_be_taken(const Value& id, const Value& choice) const;
  // The work the chat `session` is bound to; none for a chat bound to none. Fails with "the
  // conversation's work is unavailable" when its item has no snapshot, "the conversation's
  // admitted target is unavailable" when the latest receipt has no target, "the
  // conversation's work belongs to another project" when that receipt is another's.
  Result<std::optional<ClientWork>> work(std::string_view session) const;
  Result<bool> has_work_binding(std::string_view session) const;
  // The agent's schedules, in its orchestrator's order.
  Result<std::vector<vok_protocol::AgentScheduleSummary>> agent_schedules(
      const ClientAgent& agent) const;
  Result<std::vector<vok_orchestrate::record::TaskRecord>> agent_tasks(
      const ClientAgent& agent, const std::optional<std::string>& thread) const;

  // ---- chats ----
  // The chat of `request_id` from `device` in `project`, made on the first request and found
  // again on a repeated one: its summary (`create_chat`: its chat item), the chat kept open.
  vok_core::Expected<Value, ChatCreateFailure> create_chat_summary(
      std::string_view device, std::string_view project, std::string_view request_id,
      const std::optional<vok_protocol::ModelSelection>& model, const CancelToken& cancel);
  vok_core::Expected<Value, ChatCreateFailure> create_chat(
      std::string_view device, std::string_view project, std::string_view request_id,
      const std::optional<vok_protocol::ModelSelection>& model, const CancelToken& cancel);

  // ---- mutations ----
  vok_core::Expected<vok_protocol::MutationReceipt, MutationFailure> apply(
      std::string_view device, const vok_protocol::MutationRequest& request,
      const CancelToken& cancel);
  Result<std::uint64_t> counter(std::string_view device, std::string_view epoch) const;
  // Runs every mutation left "accepted" again, in the order they were accepted, reading only
  // those (their marks); the first run over a store an earlier version wrote marks them first.
  Status resume(const CancelToken& cancel);

  // ---- results ----
  vok_core::Expected<std::vector<vok_protocol::ResultSummary>, ResultFailure> results(
      std::string_view id) const;
  vok_core::Expected<vok_server::ResultFile, ResultFailure> result_file(
      std::string_view chat, std::string_view result, std::uint64_t max_bytes) const;

  // ---- what the views and mutations share ----
  // One host method as the host's own caller.
  Result<Value> call(std::string_view method, Value params, const CancelToken& cancel) const;
  // The session ids of chats that executions manage, which the chat lists leave out.
  Result<std::vector<std::string>> internal_sessions() const;

 private:
  // Test seam: the component's tests see whether a change holds the client-mutation lock.
  friend struct testing::ClientLockAccess;
  // A mutation from its acceptance to its settlement, the operations' parts (each one's shape,
  // own checks and effect) and their rows (one row per operation; mutations.cpp).
  struct Effect;
  struct Mutation;
  struct Operations;
  struct Operation;
  static const Operation* operation(std::string_view name);
  Result<Value> home(const CancelToken& cancel);
  Result<Value> chats(const CancelToken& cancel);
  Result<Value> all_chats(const CancelToken& cancel);
  Result<Value> conversation(std::string_view id, const CancelToken& cancel);
  Result<Value> agent_conversation(const ClientAgent& agent,
                                   const std::optional<std::string>& thread,
                                   const CancelToken& cancel);
  Result<Value> projects(const CancelToken& cancel);
  Result<Value> computers(const CancelToken& cancel);
  std::vector<vok_protocol::ModelProvider> providers() const;
  vok_core::Expected<PreparedModel, ChatCreateFailure> prepare(
      const vok_protocol::ModelSelection& selection) const;
  // The model of the stored chat `session`: "that chat no longer exists" when it is not stored.
  Result<vok_protocol::ConversationModel> chat_model(std::string_view session, std::string fallback,
                                                     bool can_select) const;
  // Marks the open changes of a store that keeps no marks yet (mutations.cpp).
  Status mark_open_changes(const CancelToken& cancel);

  Conversations& host_;
  mutable vok_os::sync::Mutex<> lock_;  // the client-mutation lock
  bool marked_ = false;                 // under lock_: the store's open changes are marked
  // How many stored changes the replay has read (listed or looked up), for the component's
  // tests: an idle replay reads none.
  std::atomic<std::uint64_t> replay_reads_{0};
};

}  // namespace vok_host::client
