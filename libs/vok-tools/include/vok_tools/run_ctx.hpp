// The context of one action run. The engine builds one per call, from the blob resolver
// with every other part empty, completes it with the builders and passes it read-only to
// the adapter's `run`; the adapter must not keep it past the call. Its shared parts (the
// commit fence, the publication intent) may outlive it in other holders.
//
// AtomicPublicationIntent: one shared flag, false when made, set by an action that
// publishes its result and commits its own invocation record in one step of its own. The
// flag is set with a sequentially consistent store and read with an acquire load, so the
// engine, reading after the action has returned, sees the request; once set it stays set.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vok_tools/blob_resolver.hpp"
#include "vok_tools/commit_fence.hpp"
#include "vok_tools/error.hpp"

namespace vok_tools {

class AtomicPublicationIntent {
 public:
  AtomicPublicationIntent() = default;
  AtomicPublicationIntent(const AtomicPublicationIntent&) = delete;
  AtomicPublicationIntent& operator=(const AtomicPublicationIntent&) = delete;

  // Sets the flag (sequentially consistent); it never goes back.
  void request() { flag_.store(true, std::memory_order_seq_cst); }
  // The flag (acquire).
  bool requested() const { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};

struct RunCtx {
  // A context with the blob resolver (not owned; it outlives the call) and nothing else.
  explicit RunCtx(const BlobResolver& blob_resolver) : blobs(blob_resolver) {}

  std::optional<std::filesystem::path> workspace;  // the root under which file actions work
  std::optional<std::string> work;                 // the work item the turn runs for
  std::vector<std::string> continuing;  // work items of an earlier stopped turn this one continues
  std::optional<std::string> invocation;  // the id of this call's invocation record
  std::optional<std::string> project;     // the project id
  const BlobResolver& blobs;
  std::shared_ptr<CommitFence> commit_fence;                    // null outside a turn
  std::shared_ptr<AtomicPublicationIntent> atomic_publication;  // null: not offered
  // What the call reports while it runs (a program's output as it is read), for the person
  // watching it: called from any of the tool's threads, possibly after the call returned (its
  // owner drops what comes late). Empty: nobody watches.
  std::function<void(std::string_view)> reports;

  RunCtx with_workspace(std::filesystem::path folder) &&;
  RunCtx with_work(std::optional<std::string> work_item, std::vector<std::string> continued) &&;
  RunCtx with_invocation(std::string invocation_id) &&;
  RunCtx with_project(std::string project_id) &&;
  RunCtx with_commit_fence(std::shared_ptr<CommitFence> fence) &&;
  RunCtx with_atomic_publication(std::shared_ptr<AtomicPublicationIntent> intent) &&;
  RunCtx with_reports(std::function<void(std::string_view)> sink) &&;

  // Sets the intent's flag; Tool "Atomic publication is unavailable" when the context has
  // no intent (nothing changes then).
  Status request_atomic_publication() const;
};

}  // namespace vok_tools
