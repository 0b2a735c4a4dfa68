// The runs that need the person, read from the store of any project (no core needed).
//
// `find_question` finds a run's question by its id through its index record
// ("automation_question_index"): an id of 3 to 128 bytes beginning "aq-" (anything else finds
// nothing without reading); the index must name an existing run ("the retained approval's
// execution is unavailable") of its project holding the question with the index's digest
// ("the retained approval changed ownership", "the retained approval changed identity"). A
// question asked before its index existed is found by id among the open runs.
//
// `stored_automation_run` reads the run `id` as stored (kind "automation_run"), outside any
// transaction: none when there is no such record, the store's error or the record's decoding
// error otherwise.
//
// `read_question_index` reads a question's index record: an object of the four texts
// `project`, `run`, `question` and `digest` (other keys are ignored), or an array of the four in
// that order; anything else is the reading's Json error.
//
// `attention_runs` lists every open run, then the finished runs updated since `since_ms`, each
// group in the store's order (update time, then id).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/json/value_decl.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/automation/run_question.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_orchestrate::runs {

// Where a question is asked, as its index record names it.
struct QuestionIndex {
  std::string project;
  std::string run;
  std::string question;
  std::string digest;

  bool operator==(const QuestionIndex&) const = default;
};

Result<QuestionIndex> read_question_index(const vok_core::json::Value& stored);

struct FoundQuestion {
  automation::Run run;
  automation::RunQuestion question;
};

Result<std::optional<FoundQuestion>> find_question(const vok_store::Store& store,
                                                   std::string_view id);

Result<std::optional<automation::Run>> stored_automation_run(const vok_store::Store& store,
                                                             std::string_view id);

Result<std::vector<automation::Run>> attention_runs(const vok_store::Store& store,
                                                    std::uint64_t since_ms);

}  // namespace vok_orchestrate::runs
