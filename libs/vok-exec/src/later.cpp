// The code-run tool made whole after the start (later.hpp): each slot waits for the probe's
// answer on the watch the probe's thread sends it on, then answers as the tool, or as no tool.
#include "vok_exec/later.hpp"

#include "vok_core/json/value.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_exec {

using vok_os::sync::CancelToken;
using vok_tools::AdapterError;

std::shared_ptr<LaterExec> LaterExec::start(Probe probe) {
  auto [tx, rx] = Answer::channel(std::nullopt);
  std::shared_ptr<LaterExec> later(new LaterExec(std::move(rx)));
  // The thread holds the sender only: a probe that ends without an answer closes the watch,
  // and the waiters then take it as no tool.
  // The probe (an interpreter and the sandbox tried, each a process) runs beside the start;
  // it yields to it.
  later->probe_ = vok_os::sync::spawn_named(
      "vok-code-probe", [tx = std::move(tx), probe = std::move(probe)]() mutable {
        (void)vok_os::sync::yield_to_foreground();
        tx.send(probe());
      });
  return later;
}

LaterExec::~LaterExec() = default;  // joins the probe's thread

std::optional<LaterExec::Found> LaterExec::found(const CancelToken& cancel) const {
  Answer::Receiver answer = answer_;
  while (true) {
    if (auto now = answer.borrow()) return now;
    if (auto changed = answer.changed(cancel); !changed) {
      if (changed.error() != vok_os::sync::WaitError::closed) return std::nullopt;
      if (auto last = answer.borrow()) return last;
      return Found{};
    }
  }
}

std::shared_ptr<Exec> LaterExec::exec() const {
  return found(CancelToken::never())->exec;
}

bool LaterExec::skills_written() const {
  const auto f = found(CancelToken::never());
  return f->exec && f->skills_written;
}

std::vector<vok_tools::ActionDescriptor> LaterExec::actions() {
  if (auto e = exec()) return e->actions();
  return {};
}

vok_tools::ActionList LaterExec::action_list() {
  if (auto e = exec()) return e->action_list();
  static const vok_tools::ActionList kNone =
      std::make_shared<const std::vector<vok_tools::ActionDescriptor>>();
  return kNone;
}

vok_tools::AdapterHealth LaterExec::health(const CancelToken& cancel) {
  const auto f = found(cancel);
  if (!f) return vok_tools::AdapterHealth{.detail = "code run cancelled", .ok = false};
  if (!f->exec)
    return vok_tools::AdapterHealth{.detail = "this computer cannot contain a code run",
                                    .ok = false};
  return f->exec->health(cancel);
}

vok_tools::Result<vok_tools::ActionOutput> LaterExec::run(std::string_view action,
                                                          vok_tools::Value input,
                                                          const vok_tools::RunCtx& ctx,
                                                          const CancelToken& cancel) {
  const auto f = found(cancel);
  if (!f) return std::unexpected(AdapterError::Tool{"code run cancelled"});
  if (!f->exec) return std::unexpected(AdapterError::UnknownAction{std::string(action)});
  return f->exec->run(action, std::move(input), ctx, cancel);
}

std::vector<std::string> LaterExec::continued(std::span<const std::string> work_items) {
  if (auto e = exec()) return e->continued(work_items);
  return {};
}

std::optional<std::string> LaterExec::summary() {
  if (auto e = exec()) return e->summary();
  return std::nullopt;
}

}  // namespace vok_exec
