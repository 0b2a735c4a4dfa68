// The snapshots a paired client draws its screens from: the models it may choose, the
// projects, the computers, and the records the conversation views carry (a conversation's
// model, its results, an agent's schedules). Conventions: basics.hpp.
//
// JSON (camelCase, in this order):
//   ModelsSnapshot "routeId", "defaultModel", "providers"
//   ModelDefault "selection" (left out when absent), "display"
//   ProjectsSnapshot "sequence", "projects"; ProjectSummary "id", "name", "computer",
//     "hasFolder"
//   ComputersSnapshot "here", "computers"; ComputerSummary "name", "state",
//     "projectTerminal", "unavailableReason" (null when absent)
//   ConversationModel "selection" (left out when absent), "display", "canSelect"
//   ResultSummary "id", "title", "project", "createdAt", "kind", "byteCount",
//     "previewText", "downloadPath" (the last three null when absent)
//   AgentScheduleSummary "id", "title", "when", "next" (null when absent), "state"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_protocol/decimal_string.hpp"
#include "vok_protocol/models.hpp"

namespace vok_protocol {

// The runtime's current default model: the selection a client sends back to choose it (none
// when the default is not one selection) and the text naming it.
struct ModelDefault {
  std::optional<ModelSelection> selection;
  std::string display;
  friend bool operator==(const ModelDefault&, const ModelDefault&) = default;
};

struct ModelsSnapshot {
  std::string route_id;                  // "routeId"
  ModelDefault default_model;            // "defaultModel"
  std::vector<ModelProvider> providers;  // in the runtime's order
  friend bool operator==(const ModelsSnapshot&, const ModelsSnapshot&) = default;
};

// One project a client may open (also the project of a Terminal open answer).
struct ProjectSummary {
  std::string id;
  std::string name;
  std::string computer;     // the computer that holds it
  bool has_folder = false;  // "hasFolder"
  friend bool operator==(const ProjectSummary&, const ProjectSummary&) = default;
};

struct ProjectsSnapshot {
  DecimalString sequence;  // the runtime's event sequence when the snapshot was taken
  std::vector<ProjectSummary> projects;
  friend bool operator==(const ProjectsSnapshot&, const ProjectsSnapshot&) = default;
};

struct ComputerSummary {
  std::string name;
  std::string state;                              // "ok" when it answers
  bool project_terminal = false;                  // "projectTerminal"
  std::optional<std::string> unavailable_reason;  // "unavailableReason", null when usable
  friend bool operator==(const ComputerSummary&, const ComputerSummary&) = default;
};

// One entry of the runtime's list of places as a summary: "name" (a text, else "Computer"),
// "state" (a text, else "unavailable"), "project_terminal" (a boolean, else false); the reason
// is "This computer is not answering" unless the state is exactly "ok", else "Update VOK on
// this computer" without project terminals, else none. An entry that is no object gives every
// default.
ComputerSummary computer_summary(const vok_core::json::Value& place);

struct ComputersSnapshot {
  std::string here;  // the computer the runtime runs on
  std::vector<ComputerSummary> computers;
  friend bool operator==(const ComputersSnapshot&, const ComputersSnapshot&) = default;
};

// The model of one conversation.
struct ConversationModel {
  std::optional<ModelSelection> selection;
  std::string display;
  bool can_select = false;  // "canSelect"
  friend bool operator==(const ConversationModel&, const ConversationModel&) = default;
};

// One result (a produced file) of a conversation.
struct ResultSummary {
  std::string id;
  std::string title;
  std::string project;
  std::string created_at;  // "createdAt"
  std::string kind;
  std::optional<std::uint64_t> byte_count;   // "byteCount"
  std::optional<std::string> preview_text;   // "previewText"
  std::optional<std::string> download_path;  // "downloadPath"
  friend bool operator==(const ResultSummary&, const ResultSummary&) = default;
};

// One schedule of an agent.
struct AgentScheduleSummary {
  std::string id;
  std::string title;
  std::string when;  // the rule in words
  std::optional<std::string> next;
  std::string state;
  friend bool operator==(const AgentScheduleSummary&, const AgentScheduleSummary&) = default;
};

VOK_JSON_CODEC(ModelDefault);
VOK_JSON_CODEC(ModelsSnapshot);
VOK_JSON_CODEC(ProjectSummary);
VOK_JSON_CODEC(ProjectsSnapshot);
VOK_JSON_CODEC(ComputerSummary);
VOK_JSON_CODEC(ComputersSnapshot);
VOK_JSON_CODEC(ConversationModel);
VOK_JSON_CODEC(ResultSummary);
VOK_JSON_CODEC(AgentScheduleSummary);

}  // namespace vok_protocol
