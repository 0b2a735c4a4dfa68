// What an engine knows of a turn's work: the tools' lines about work they started, the calls
// made for a work item, and the turn's answer checked against its calls' external effects.
//
// Thread safety: every function may be called from any thread on a shared engine or its views.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/invocation.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/error.hpp"

namespace vok_runtime::engine {

// Every tool's lines about work it started under these work items, tool by tool.
std::vector<std::string> continued(const Engine& engine, std::span<const std::string> work_ids);
// The project's invocations made for this work item, oldest first.
Result<std::vector<vok_core::Invocation>> work_calls(const Engine& engine, std::string_view project,
                                                     std::string_view work);
// The turn's answer checked against the external effects of its calls (those of the
// view's work item when it has one, otherwise `calls`): the user message of the first
// unconfirmed effect, by effect id, replaces the answer when it has a non-empty one.
Result<std::string> finalize_answer(const Engine& engine, std::string_view project,
                                    std::span<const std::string> calls, std::string answer);

}  // namespace vok_runtime::engine
