// The diagram tool: an agent stores a diagram (Mermaid source with a title and a kind) and
// reads one back.
//
//   diagram.create  {kind, title, source, revises?}: checks the source's structure and, when
//                   it passes, produces one artifact "<slug of title>.mmd" holding the stored
//                   text form (a metadata line, then the source). The tool never writes a file
//                   itself: the engine stores the produced artifact with this call as its
//                   provenance. A changed diagram is created anew and names the one it
//                   replaces in `revises`, which raises its version.
//   diagram.read    {artifact}: the stored diagram's source and metadata. Plain Mermaid text
//                   without the metadata line reads too (empty title, version 1).
//
// Both actions are risk "read" and reuse "stable". The adapter holds no state; calls are
// independent, may run concurrently and finish without waiting (blob reads are plain calls
// of the context's resolver), so the cancel token is not consulted. The orchestrator adds the
// tool to an agent's registry only when the agent's settings ask for diagrams.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vok_tools/adapter.hpp"

namespace vok_tools::diagram {

class Diagrams final : public Adapter {
 public:
  // "diagram".
  std::string name() override;
  // diagram.create, then diagram.read.
  std::vector<ActionDescriptor> actions() override;
  // The same list, made once and shared.
  vok_tools::ActionList action_list() override;
  Result<ActionOutput> run(std::string_view action, Value input, const RunCtx& ctx,
                           const vok_os::sync::CancelToken& cancel) override;
};

}  // namespace vok_tools::diagram
