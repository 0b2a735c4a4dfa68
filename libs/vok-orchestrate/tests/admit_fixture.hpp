// What the admission tests stand on: a core of project "p" (agents_fixture.hpp) with its feed
// subscribed, and the footprint of the store: how many records of each kind admission writes,
// conversations and projects it holds, to tell that an answer left nothing behind.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "vok_orchestrate/admit/admit.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_store/projects.hpp"
#include "vok_store/sessions.hpp"

namespace vok_orchestrate::testing {

struct AdmitCore : AgentsCore {
  core::Feed::Receiver feed = core->events().subscribe();

  // The kinds of the events on the feed since the last call, by their index.
  std::vector<std::size_t> events() {
    std::vector<std::size_t> out;
    while (auto got = feed.try_recv())
      if (const auto* e = std::get_if<event::OrchEvent>(&*got)) out.push_back(e->kind.index());
    return out;
  }

  // Counts of what admission may write.
  std::map<std::string, std::size_t> footprint() const {
    std::map<std::string, std::size_t> out;
    for (const char* kind :
         {"orch_work_submission", "orch_task", "orch_work", "orch_board", "orch_work_general_turn",
          "session_execution_scope", "orch_work_receipt_sequence"}) {
      auto listed = folder.store->records().list(kind, std::nullopt);
      EXPECT_TRUE(listed) << listed.error().message();
      out[kind] = listed ? listed->size() : 0;
    }
    auto sessions = folder.store->sessions().list(std::nullopt);
    out["sessions"] = sessions ? sessions->size() : 0;
    auto projects = folder.store->projects().list();
    out["projects"] = projects ? projects->size() : 0;
    return out;
  }

  Result<admission::WorkReceipt> admit(const admission::WorkTarget& target, spec::TaskSpec spec,
                                       const std::string& request) {
    return admission::admit_work(*core, target, spec, "manual", request);
  }
};

}  // namespace vok_orchestrate::testing
