// One edit of a design document, and the command that carries a list of them against one
// document and one base revision. Operations are a union of 19 kinds tagged by `kind`
// ({"kind":"move_node","id":"a1","parent_id":null,"index":0}): every field always written,
// undeclared keys refused, the array form read; inside buffered content (a command kept in a
// pending project record) the kind's number may stand for its name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_design/error.hpp"
#include "vok_design/model/asset.hpp"
#include "vok_design/model/component.hpp"
#include "vok_design/model/document.hpp"
#include "vok_design/model/link.hpp"
#include "vok_design/model/node.hpp"
#include "vok_design/model/style.hpp"

namespace vok_design::model {

// The kinds, as records of their own (an enclosing class could not default-construct a
// nested one with member initialisers while it is still being defined).
namespace operations {

struct InsertNode {
  std::string id;
  Node node;
  std::optional<std::string> parent_id;
  std::uint64_t index = 0;
  friend bool operator==(const InsertNode&, const InsertNode&) = default;
};
struct ReplaceNode {
  std::string id;
  Node node;
  friend bool operator==(const ReplaceNode&, const ReplaceNode&) = default;
};
struct SetText {
  std::string id;
  std::string text;
  friend bool operator==(const SetText&, const SetText&) = default;
};
struct RemoveNode {
  std::string id;
  friend bool operator==(const RemoveNode&, const RemoveNode&) = default;
};
struct MoveNode {
  std::string id;
  std::optional<std::string> parent_id;
  std::uint64_t index = 0;
  friend bool operator==(const MoveNode&, const MoveNode&) = default;
};
struct SetLocked {
  std::string id;
  bool locked = false;
  friend bool operator==(const SetLocked&, const SetLocked&) = default;
};
struct SetPage {
  std::string id;
  Page page;
  friend bool operator==(const SetPage&, const SetPage&) = default;
};
struct RemovePage {
  std::string id;
  friend bool operator==(const RemovePage&, const RemovePage&) = default;
};
struct ReorderPages {
  std::vector<std::string> page_ids;
  friend bool operator==(const ReorderPages&, const ReorderPages&) = default;
};
struct SetComponent {
  std::string id;
  ComponentDef component;
  friend bool operator==(const SetComponent&, const SetComponent&) = default;
};
struct RemoveComponent {
  std::string id;
  friend bool operator==(const RemoveComponent&, const RemoveComponent&) = default;
};
struct SetStyle {
  std::string id;
  Style style;
  friend bool operator==(const SetStyle&, const SetStyle&) = default;
};
struct RemoveStyle {
  std::string id;
  friend bool operator==(const RemoveStyle&, const RemoveStyle&) = default;
};
struct SetAsset {
  std::string id;
  Asset asset;
  friend bool operator==(const SetAsset&, const SetAsset&) = default;
};
struct RemoveAsset {
  std::string id;
  friend bool operator==(const RemoveAsset&, const RemoveAsset&) = default;
};
struct SetLinks {
  std::vector<InteractionLink> links;
  friend bool operator==(const SetLinks&, const SetLinks&) = default;
};
struct AttachDetachment {
  Detachment detachment;
  NodeMap nodes;
  std::vector<InteractionLink> links;
  std::vector<std::string> allocated_ids;
  friend bool operator==(const AttachDetachment&, const AttachDetachment&) = default;
};
struct RecoverDetachment {
  std::string owner_instance_id;
  std::vector<std::string> instance_chain;
  std::string definition_node_id;
  std::string parent_id;
  std::uint64_t index = 0;
  friend bool operator==(const RecoverDetachment&, const RecoverDetachment&) = default;
};
struct Rename {
  std::string name;
  friend bool operator==(const Rename&, const Rename&) = default;
};
}  // namespace operations

struct Operation {
  using InsertNode = operations::InsertNode;
  using ReplaceNode = operations::ReplaceNode;
  using SetText = operations::SetText;
  using RemoveNode = operations::RemoveNode;
  using MoveNode = operations::MoveNode;
  using SetLocked = operations::SetLocked;
  using SetPage = operations::SetPage;
  using RemovePage = operations::RemovePage;
  using ReorderPages = operations::ReorderPages;
  using SetComponent = operations::SetComponent;
  using RemoveComponent = operations::RemoveComponent;
  using SetStyle = operations::SetStyle;
  using RemoveStyle = operations::RemoveStyle;
  using SetAsset = operations::SetAsset;
  using RemoveAsset = operations::RemoveAsset;
  using SetLinks = operations::SetLinks;
  using AttachDetachment = operations::AttachDetachment;
  using RecoverDetachment = operations::RecoverDetachment;
  using Rename = operations::Rename;
  std::variant<InsertNode, ReplaceNode, SetText, RemoveNode, MoveNode, SetLocked, SetPage,
               RemovePage, ReorderPages, SetComponent, RemoveComponent, SetStyle, RemoveStyle,
               SetAsset, RemoveAsset, SetLinks, AttachDetachment, RecoverDetachment, Rename>
      value;
  friend bool operator==(const Operation&, const Operation&) = default;
};
VOK_JSON_CODEC(Operation);

struct Command {
  std::string command_id;
  std::string document_id;
  std::uint64_t base_revision = 0;
  std::vector<Operation> operations;

  // "Invalid command identity or operation count" unless both ids pass the identity rule and
  // there are 1 to 1,000 operations.
  Status validate() const;
  friend bool operator==(const Command&, const Command&) = default;
};
VOK_JSON_CODEC(Command);

// The next revision of `d` with the command's operations applied, or the first refusal; `d`
// itself is never changed. The result passed the whole-document check and encodes to at most
// 16 MiB.
Result<Document> apply(const Document& d, const Command& command);
// The same but for the size of its encoding, for a caller that measures the design as it
// encodes it anyway (over 16 MiB is "Design exceeds 16 MiB").
Result<Document> apply_unmeasured(const Document& d, const Command& command);

}  // namespace vok_design::model
