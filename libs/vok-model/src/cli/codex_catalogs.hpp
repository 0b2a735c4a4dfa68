// The remembered codex model tables, for the tests that need them empty again, and the
// listing thread's failures, for the tests that need one.
#pragma once

namespace vok_model::cli::detail {

// Forgets the own sign-in's models and every account's.
void forget_codex_catalogs();

// How the listing thread of a split fails from now on, for the tests of what a split answers
// then: it cannot be started, or its listing ends by an exception.
enum class ListerFault { none, cannot_start, throws };
void fail_codex_listers(ListerFault fault);

}  // namespace vok_model::cli::detail
