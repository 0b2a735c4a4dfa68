// What the engine keeps of one call for the next: the texts of the last archived journal it
// wrote and the forms of large records (beside them, the archive nodes a store's sources read,
// under the store's stamp: `core_source::forget_known_nodes`). None is a proof: each is a copy
// of bytes or values, compared whole (or held to the stamp) before it stands for them; every
// proof (a journal against its anchor and archive, a publication's rebuild, the kept
// proposals' checks) is made again on every call. `forget` empties them all, as a new process
// starts.
#pragma once

namespace vok_design::project::reuse {

// The texts kept of the last archived journal written (V2Journal::bytes_with_document).
void forget_member_texts();
// Every memo emptied, with the forms kept of large records (encoding/record_forms.hpp).
void forget();

}  // namespace vok_design::project::reuse
