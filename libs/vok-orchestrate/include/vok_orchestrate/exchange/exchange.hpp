// What agents of a project said to each other, read back from the store for the exchange
// views: every delegation between two agents (the request, then its answer or failure once
// the task ended) and every stored message sent from a task, in time order. Texts come with
// credentials replaced. Records that do not read are skipped with a warning.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_orchestrate/error.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_orchestrate::exchange {

// An agent of the project as the views show it.
struct Known {
  std::string title;
  std::string look;
  std::optional<std::string> session;
  friend bool operator==(const Known&, const Known&) = default;
};

// One line of an exchange between two agents.
struct Said {
  std::string from;
  std::string to;
  std::string author;
  std::string text;
  std::string task;  // the asking agent's task
  std::optional<std::string> thread;
  std::optional<std::string> work;  // the delegated task; none for messages
  std::uint64_t at_ms = 0;
  bool failed = false;
  bool pending = false;
  friend bool operator==(const Said&, const Said&) = default;
};

Result<std::map<std::string, Known>> known(const vok_store::Store& store, std::string_view project);
Result<std::vector<Said>> said(const vok_store::Store& store, std::string_view project);

}  // namespace vok_orchestrate::exchange
