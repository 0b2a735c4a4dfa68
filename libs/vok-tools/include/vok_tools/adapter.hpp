// The one interface every tool implements. An adapter has a name (its action namespace),
// offers actions (each described by an ActionDescriptor whose name is the adapter's name,
// a dot and a verb) and runs them. The engine never calls a tool by its type: it finds the
// serving adapter of an action through a Registry and calls `run`.
//
// The six operations are in a fixed slot order; `health`, `continued` and `summary` have
// the interface's own answers, which tools may keep.
//
// Asynchronous operations are blocking calls that take the caller's CancelToken and return
// early when it fires.
//
// Thread safety: adapters are shared (std::shared_ptr) between registries, engines and
// threads; every operation may be called from any thread and concurrently with itself, and
// an adapter protects its own state. `actions` is asked on every lookup and should answer
// from memory, without input or output.
//
// Lookups read the actions through `action_list`, the same answer as `actions` shared
// instead of copied. Its own answer copies `actions` once; a tool keeps its list in a shared
// vector and hands that out (`action_cache.hpp`), made again only when what it describes
// changes, so a lookup costs a scan, not a rebuild of every schema.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/action.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_tools/action_output.hpp"
#include "vok_tools/error.hpp"
#include "vok_tools/run_ctx.hpp"

namespace vok_tools {

using vok_core::action::ActionDescriptor;
using ActionList = std::shared_ptr<const std::vector<ActionDescriptor>>;

// The answer of `health`: `ok` when the tool can work now; `detail` a short status sentence
// for the person, empty when there is nothing to say.
struct AdapterHealth {
  std::string detail;
  bool ok = true;

  friend bool operator==(const AdapterHealth&, const AdapterHealth&) = default;
};

class Adapter {
 public:
  virtual ~Adapter() = default;

  // 1. The adapter's name: its action namespace ("files", "web", "diagram").
  virtual std::string name() = 0;

  // 2. The actions offered now, in the order they are shown to the model. The list may
  //    change over time; callers ask again rather than cache.
  virtual std::vector<ActionDescriptor> actions() = 0;

  // 3. Whether the tool can work now. Never fails: trouble is `ok` false with a reason.
  //    The interface's own answer: ok with an empty detail.
  virtual AdapterHealth health(const vok_os::sync::CancelToken& cancel);

  // 4. Runs one action: `action` is the full action name, `input` the call's JSON input,
  //    `ctx` the call's context (valid while the call runs). An action the tool does not
  //    offer answers UnknownAction with that name; input it cannot use answers BadInput.
  virtual Result<ActionOutput> run(std::string_view action, Value input, const RunCtx& ctx,
                                   const vok_os::sync::CancelToken& cancel) = 0;

  // 5. One line for each piece of work the tool started under these work items (of a turn
  //    that stopped before it finished) that goes on or has ended since. The interface's
  //    own answer: no lines.
  virtual std::vector<std::string> continued(std::span<const std::string> work_items);

  // 6. A one-line constant description of the whole tool. The interface's own answer: none.
  virtual std::optional<std::string> summary();

  // The answer of `actions`, shared and never changed afterwards. The interface's own
  // answer wraps a call of `actions`.
  virtual ActionList action_list();
};

}  // namespace vok_tools
