// The forms of the large records a process reads and writes again: one design edit reads its
// journal, digests it, writes it and its successor as the store's text (base64) and reads them
// back several times, and the next edit begins with the record the last one wrote. The last
// few large records seen (from 16 KiB, at most 8 MiB held in all) are kept with the forms
// already computed, and a form asked again of the same bytes or text is taken from them after
// a comparison of the whole bytes or text, in place of another base64 or SHA-256 pass over the
// record. A form is a pure function of what it is asked of, so a kept form is the one a new
// pass would compute; nothing else is ever answered from what is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vok_design::encoding {

// Records below this size are computed again every time.
inline constexpr std::size_t kKeptFormFrom = 16'384;

// (`hash`, encode.hpp, digests a large record through the kept forms too.)
// The store's text of a record's bytes: their standard base64, with "=" fill.
std::string stored_text(std::string_view bytes);
// The bytes whose stored text is `text`: canonical base64 only (strictly decoded, and the last
// group the one its bytes give), nothing otherwise.
std::optional<std::string> bytes_of_stored_text(std::string_view text);

// The passes made over large records since the process began (those the kept forms answered
// are not counted): digests, base64 encodings and decodings.
struct RecordPasses {
  std::uint64_t digests = 0;
  std::uint64_t encodings = 0;
  std::uint64_t decodings = 0;
};
RecordPasses record_passes();
// Drops every kept record (as a new process would begin).
void forget_record_forms();

}  // namespace vok_design::encoding
