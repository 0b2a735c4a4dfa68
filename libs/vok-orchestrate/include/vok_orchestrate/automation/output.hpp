// What one step of an automation run hands on (`Output`): a text and the artifacts it refers
// to, in order. A step execution holds its step's output (null until the step completes), a
// run holds its result, and an approval step's question shows the output it asks about.
//
// JSON: {"text":"…","files":[ArtifactRef…]}, both keys always (""/[] when empty), read in any
// order, unknown keys skipped, both required ("missing field `text`" first); the array form
// holds exactly the two values ("struct Output with 2 elements"). The record checks nothing of
// the content.
//
// The approval digest binds an approval to exactly the values it showed, for one revision and
// one step: "v1:" and the BLAKE3 hex of the compact JSON array [revision digest, step id,
// output].
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/tool_call.hpp"

namespace vok_orchestrate::automation {

struct Output {
  std::string text{};
  std::vector<record::ArtifactRef> files{};

  friend bool operator==(const Output&, const Output&) = default;
};
VOK_JSON_CODEC(Output);

// The approval digest of `output` shown by step `step` of a run of the revision whose digest
// is `revision_digest` (67 characters), or the writer's error for text that is not UTF-8.
Result<std::string> approval_digest(std::string_view revision_digest, std::string_view step,
                                    const Output& output);

}  // namespace vok_orchestrate::automation
