// Immutable records: write-once byte records, each with a kind, an id and a scope. Once
// stored they can be neither changed nor deleted (the database's triggers refuse it,
// whichever code tries), and each scope's immutable epoch counts the records inserted into
// it; a guarded write may require the epoch to hold a value (see guarded_write.hpp).
// GuardedRecords::put_immutable writes a list all or nothing, get_immutable and
// immutable_epoch read them back.
#pragma once

#include <string>

namespace vok_store {

struct ImmutableRecord {
  std::string kind;
  std::string id;
  std::string scope;
  std::string bytes;
};

}  // namespace vok_store
