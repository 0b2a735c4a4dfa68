// A snapshot's refs: a table from ref text ("@e" and a decimal number, the first being
// "@e1") to its entry, and the counter of the last number handed out. Callers see the
// qualified form "@<snapshot_id>:eN". A RefMap is a plain value owned by one snapshot and used
// by one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "drovik_core/refs/ref_entry.hpp"
#include "drovik_core/response/adapter_error.hpp"

namespace drovik_core {

class RefMap {
 public:
  struct Allocated {
    std::string ref;
  };
  enum class Refused : std::uint8_t { invalid_role, invalid_entry };
  using Outcome = std::variant<Allocated, Refused>;

  // Stores the entry under the next ref; INVALID_ARGS "RefMap exhausted its identifier space"
  // (delivery "not_delivered") once the counter stands at the largest 32-bit value.
  Result<std::string> allocate_validated(RefEntry entry);
  // Refuses an entry whose role is not a known token other than "unknown", or that fails
  // validate_ref_entry (whose error is dropped), without using a number.
  Result<Outcome> try_allocate_observed(RefEntry entry);

  // Exact match of the whole text ("@e2 " and "@snap:e2" find nothing).
  const RefEntry* get(std::string_view ref) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint32_t next() const { return next_; }
  // The refs and their entries in allocation order.
  std::vector<std::pair<std::string, const RefEntry*>> entries() const;

  // Test seam: moves the counter forward, to reach the end of the identifier space.
  void set_next_for_testing(std::uint32_t next) { next_ = std::max(next_, next); }

 private:
  // The entries by number in increasing order (numbers only grow): a lookup reads the number
  // back from the text, so the table needs no hashing of ref texts.
  std::vector<std::pair<std::uint32_t, RefEntry>> slots_;
  std::size_t size_ = 0;
  std::uint32_t next_ = 0;
};

}  // namespace drovik_core
