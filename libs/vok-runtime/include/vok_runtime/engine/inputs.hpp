// Action inputs: the input a call is recorded and run with, its artifact reference resolved
// to a full id (strictly for guarded views, leniently otherwise), and the fingerprint of the
// action descriptor it is recorded with.
//
// Thread safety: every function may be called from any thread on a shared engine or its views.
#pragma once

#include <string>
#include <string_view>

#include "vok_core/action.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/error.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_runtime::engine {

// The input a call is recorded and run with: a string member "artifact" (after removing
// every leading "art:") is replaced by the full id of the project's newest artifact whose
// id equals it or begins with it, or whose name equals it. A view with a call guard is
// strict: a reference that names nothing (an empty one included) is ArtifactNotFound with
// the reference as given, a store failure Store. Other views use `canonical_input`.
Result<Value> action_input(const Engine& engine, std::string_view project, Value input);
// The lenient form, which never fails (`resolve_artifact_arg` on this engine's store).
Value canonical_input(const Engine& engine, std::string_view project, Value input);
// The lenient form: the reference is trimmed of white space before the prefixes are
// removed; an empty reference, a miss and a store failure leave the input unchanged.
Value resolve_artifact_arg(const vok_store::Store& store, std::string_view project, Value input);

// The fingerprint of an action's declared meaning: the 64 lower-case hex characters of the
// BLAKE3 hash of the descriptor's compact JSON text. Stored with every call and compared
// before an approved call runs, so an approval never carries over to a changed action.
Result<std::string> descriptor_fingerprint(const vok_core::ActionDescriptor& descriptor);

}  // namespace vok_runtime::engine
