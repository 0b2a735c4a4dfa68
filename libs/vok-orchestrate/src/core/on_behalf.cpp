// The approver of a task's turn; see on_behalf.hpp.
#include "vok_orchestrate/core/on_behalf.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/record/approvals.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_tools/action_matches.hpp"
#include "vok_tools/registry.hpp"

namespace vok_orchestrate::core {

namespace {

using vok_runtime::approval::ApprovalDecision;
using vok_runtime::approval::ApprovalRequest;

constexpr std::string_view kAnswerEntry = "@answer";

// The first decision of the two sides of a wait, and where it came from.
struct OnBehalfFirst {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::pair<ApprovalDecision, bool>> decided;  // (decision, through the channel)

  void offer(ApprovalDecision d, bool channel) {
    std::lock_guard held(mutex);
    if (!decided) decided.emplace(d, channel);
    cv.notify_all();
  }
};

}  // namespace

Allowed::Allowed(std::vector<std::string> allowed,
                 std::shared_ptr<vok_runtime::acquire::AcquisitionProvider> provider)
    : allowed_(std::move(allowed)), provider_(std::move(provider)) {}

std::string Allowed::find(std::string_view need, const vok_os::sync::CancelToken& cancel) {
  return provider_->find(need, cancel);
}

std::string Allowed::propose(std::string_view need, const vok_os::sync::CancelToken& cancel) {
  return provider_->propose(need, cancel);
}

vok_runtime::acquire::AcquisitionResult Allowed::acquire(std::string_view need, bool approved,
                                                         const vok_os::sync::CancelToken& cancel) {
  vok_runtime::acquire::AcquisitionResult got = provider_->acquire(need, approved, cancel);
  vok_tools::Registry all;
  for (const auto& tool : got.tools) all.register_adapter(tool);
  const vok_tools::Registry kept = all.filtered([&](std::string_view action) {
    return std::ranges::any_of(allowed_, [&](const std::string& pattern) {
      return vok_tools::action_matches(pattern, action);
    });
  });
  return std::move(got).with_tools(kept.adapters());
}

bool Allowed::active() {
  return provider_->active();
}

std::optional<std::string> Allowed::offer() {
  return provider_->offer();
}

bool Allowed::knows(std::string_view need) {
  return provider_->knows(need);
}

bool Allowed::asks_a_person(std::string_view need) {
  return provider_->asks_a_person(need);
}

OnBehalf::OnBehalf(std::string agent, std::string task, Handle inner,
                   std::shared_ptr<vok_runtime::approval::ApprovalGate> gate)
    : agent_(std::move(agent)),
      task_(std::move(task)),
      inner_(std::move(inner)),
      gate_(std::move(gate)) {}

std::optional<ApprovalDecision> OnBehalf::decide(const ApprovalRequest& asked,
                                                 const vok_os::sync::CancelToken& cancel) {
  ApprovalRequest r = asked;
  r.agent = agent_;
  r.task = task_;
  // What the orchestrator's gate sees: the request with its agent and task.
  const ApprovalRequest& held = r;

  // An answer recorded for this very call.
  {
    std::optional<std::pair<record::TaskRecord, std::uint64_t>> copy;
    std::optional<ApprovalDecision> recorded;
    {
      auto state = inner_->live().lock();
      if (auto it = state->tasks.find(task_); it != state->tasks.end()) {
        recorded = record::take_answered(it->second.record, r);
        if (recorded) copy.emplace(it->second.record, ++it->second.version);
      }
    }
    if (recorded) {
      (void)inner_->tasks().save_task(copy->first, copy->second);
      inner_->tasks().decided(task_, r, *recorded);
      return recorded;
    }
  }

  if (!r.ask_each_time) {
    // A decision carried over from an interrupted attempt: a deny stands; an allowance only
    // for a program's change.
    std::optional<ApprovalDecision> carried;
    {
      auto state = inner_->live().lock();
      if (auto it = state->tasks.find(task_); it != state->tasks.end())
        carried = record::carried_decision(it->second.record, r);
    }
    if (carried) return carried;
    if (gate_->is_granted(held.grant_class)) return gate_->check(held, cancel);
  }

  // Ask: the task's question, parked until the first answer.
  auto [tx, rx] = vok_os::sync::OneShot<ApprovalDecision>::channel();
  std::string question;  // its id; none when the task is gone
  std::optional<std::pair<record::TaskRecord, std::uint64_t>> copy;
  {
    auto state = inner_->live().lock();
    if (auto it = state->tasks.find(task_); it != state->tasks.end()) {
      it->second.answer_tx = std::move(tx);
      question = record::ask(it->second.record, r, record::now_ms());
      copy.emplace(it->second.record, ++it->second.version);
    }
  }
  if (copy) (void)inner_->tasks().save_task(copy->first, copy->second);
  inner_->waits().park(task_, {std::string(kAnswerEntry)});
  inner_->events().emit(event::kind::Asked{task_, agent_, question, r.preview});

  OnBehalfFirst first;
  const vok_os::sync::CancelToken stop = cancel.child();
  std::thread from_gate([&] {
    if (auto d = gate_->check(held, stop)) first.offer(*d, false);
  });
  std::thread from_channel([&, rx = std::move(rx)]() mutable {
    if (auto d = rx.recv(stop)) first.offer(*d, true);
  });
  std::optional<std::pair<ApprovalDecision, bool>> got;
  {
    // Registered before the lock is taken: a token cancelled already runs it at once.
    auto wake = cancel.on_cancel([&] {
      std::lock_guard inner(first.mutex);
      first.cv.notify_all();
    });
    std::unique_lock lock(first.mutex);
    first.cv.wait(lock, [&] { return first.decided.has_value() || cancel.cancelled(); });
    got = first.decided;
  }
  stop.cancel();  // the side that lost is dropped
  from_gate.join();
  from_channel.join();

  copy.reset();
  {
    auto state = inner_->live().lock();
    if (auto it = state->tasks.find(task_); it != state->tasks.end()) {
      it->second.answer_tx.reset();
      auto& q = it->second.record.question;
      // Settled: the decision lives on in the task's decisions, not in its question. A later
      // question of the task that replaced this one is left alone, and so is a question whose
      // wait the turn's own end cut short (it is still open for the person).
      if (got && q && q->id == question) {
        q.reset();
        copy.emplace(it->second.record, ++it->second.version);
      }
    }
  }
  if (copy) (void)inner_->tasks().save_task(copy->first, copy->second);
  if (!got) {
    inner_->waits().unpark(task_, {std::string(kAnswerEntry)});
    return std::nullopt;
  }
  const auto [decision, channel] = *got;
  if (channel) gate_->remember(held, decision);
  inner_->events().emit(event::kind::Answered{task_, question, decision});
  inner_->waits().unpark(task_, {std::string(kAnswerEntry)});
  inner_->tasks().decided(task_, r, decision);
  return decision;
}

}  // namespace vok_orchestrate::core
