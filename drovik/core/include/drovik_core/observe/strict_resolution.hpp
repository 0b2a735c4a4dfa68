// The bounded attempt strict resolution runs under: one call of a resolver (the platform's own
// strict lookup by default), at most 4 s and never past the caller's deadline. An attempt the
// deadline overtook answers ResolveExpired, never a handle found too late; a TIMEOUT the
// attempt's own cap cut short is retryable (details "retryable": true) while the caller's
// deadline still has time.
#pragma once

#include <variant>

#include "drovik_core/adapter/native_handle.hpp"
#include "drovik_core/refs/ref_entry.hpp"
#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/wait/deadline.hpp"

namespace drovik_core {

class TreeOps;

struct ResolveExpired {};
using ResolveOutcome = std::variant<NativeHandle, ResolveExpired>;
using Resolver = Result<NativeHandle> (*)(TreeOps& tree, const RefEntry& entry,
                                          const Deadline& attempt);
Result<ResolveOutcome> resolve_within_deadline(TreeOps& tree, Resolver resolver,
                                               const RefEntry& entry, const Deadline& deadline);
// The resolver of the platform's own strict lookup (TreeOps::resolve_element_strict).
Result<NativeHandle> strict_resolver(TreeOps& tree, const RefEntry& entry, const Deadline& attempt);

}  // namespace drovik_core
