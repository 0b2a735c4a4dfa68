// Edit operations and commands: their codecs and the command's own check.
#include "vok_design/model/operation.hpp"

#include "model/read_forms.hpp"
#include "vok_design/model/text_rules.hpp"

namespace vok_design::model {

namespace json = vok_core::json;

namespace {

using O = Operation;

// Turns edit operations, and the commands that carry them, into JSON and back, and checks a
// command's identity and size. Each operation is one object whose `kind` names the variant and
// whose other keys are that variant's fields: {"kind":"set_locked","id":"n1","locked":true}
// becomes a SetLocked with id n1. A command's operations pass one by one through the Operation
// codec, which hands them to this table and on to the codecs of the nested nodes, styles and
// links. The tables set no limit on ids or counts; Command::validate does that as a separate step
// after reading.
constexpr auto kOperationTable = json::tagged<decltype(Operation::value)>(
    "internally tagged enum Operation", "kind",
    json::variant<O::InsertNode>(
        "insert_node",
        json::record<O::InsertNode>("struct variant Operation::InsertNode", detail::kClosed,
                                    json::field("id", &O::InsertNode::id),
                                    json::field("node", &O::InsertNode::node),
                                    json::field("parent_id", &O::InsertNode::parent_id),
                                    json::field("index", &O::InsertNode::index))),
    json::variant<O::ReplaceNode>(
        "replace_node",
        json::record<O::ReplaceNode>("struct variant Operation::ReplaceNode", detail::kClosed,
                                     json::field("id", &O::ReplaceNode::id),
                                     json::field("node", &O::ReplaceNode::node))),
    json::variant<O::SetText>(
        "set_text", json::record<O::SetText>("struct variant Operation::SetText", detail::kClosed,
                                             json::field("id", &O::SetText::id),
                                             json::field("text", &O::SetText::text))),
    json::variant<O::RemoveNode>(
        "remove_node",
        json::record<O::RemoveNode>("struct variant Operation::RemoveNode", detail::kClosed,
                                    json::field("id", &O::RemoveNode::id))),
    json::variant<O::MoveNode>(
        "move_node", json::record<O::MoveNode>("struct variant Operation::MoveNode",
                                               detail::kClosed, json::field("id", &O::MoveNode::id),
                                               json::field("parent_id", &O::MoveNode::parent_id),
                                               json::field("index", &O::MoveNode::index))),
    json::variant<O::SetLocked>(
        "set_locked",
        json::record<O::SetLocked>("struct variant Operation::SetLocked", detail::kClosed,
                                   json::field("id", &O::SetLocked::id),
                                   json::field("locked", &O::SetLocked::locked))),
    json::variant<O::SetPage>(
        "set_page", json::record<O::SetPage>("struct variant Operation::SetPage", detail::kClosed,
                                             json::field("id", &O::SetPage::id),
                                             json::field("page", &O::SetPage::page))),
    json::variant<O::RemovePage>(
        "remove_page",
        json::record<O::RemovePage>("struct variant Operation::RemovePage", detail::kClosed,
                                    json::field("id", &O::RemovePage::id))),
    json::variant<O::ReorderPages>(
        "reorder_pages",
        json::record<O::ReorderPages>("struct variant Operation::ReorderPages", detail::kClosed,
                                      json::field("page_ids", &O::ReorderPages::page_ids))),
    json::variant<O::SetComponent>(
        "set_component",
        json::record<O::SetComponent>("struct variant Operation::SetComponent", detail::kClosed,
                                      json::field("id", &O::SetComponent::id),
                                      json::field("component", &O::SetComponent::component))),
    json::variant<O::RemoveComponent>(
        "remove_component", json::record<O::RemoveComponent>(
                                "struct variant Operation::RemoveComponent", detail::kClosed,
                                json::field("id", &O::RemoveComponent::id))),
    json::variant<O::SetStyle>(
        "set_style", json::record<O::SetStyle>("struct variant Operation::SetStyle",
                                               detail::kClosed, json::field("id", &O::SetStyle::id),
                                               json::field("style", &O::SetStyle::style))),
    json::variant<O::RemoveStyle>(
        "remove_style",
        json::record<O::RemoveStyle>("struct variant Operation::RemoveStyle", detail::kClosed,
                                     json::field("id", &O::RemoveStyle::id))),
    json::variant<O::SetAsset>(
        "set_asset", json::record<O::SetAsset>("struct variant Operation::SetAsset",
                                               detail::kClosed, json::field("id", &O::SetAsset::id),
                                               json::field("asset", &O::SetAsset::asset))),
    json::variant<O::RemoveAsset>(
        "remove_asset",
        json::record<O::RemoveAsset>("struct variant Operation::RemoveAsset", detail::kClosed,
                                     json::field("id", &O::RemoveAsset::id))),
    json::variant<O::SetLinks>(
        "set_links",
        json::record<O::SetLinks>("struct variant Operation::SetLinks", detail::kClosed,
                                  json::field("links", &O::SetLinks::links))),
    json::variant<O::AttachDetachment>(
        "attach_detachment",
        json::record<O::AttachDetachment>(
            "struct variant Operation::AttachDetachment", detail::kClosed,
            json::field("detachment", &O::AttachDetachment::detachment),
            json::field("nodes", &O::AttachDetachment::nodes),
            json::field("links", &O::AttachDetachment::links),
            json::field("allocated_ids", &O::AttachDetachment::allocated_ids))),
    json::variant<O::RecoverDetachment>(
        "recover_detachment",
        json::record<O::RecoverDetachment>(
            "struct variant Operation::RecoverDetachment", detail::kClosed,
            json::field("owner_instance_id", &O::RecoverDetachment::owner_instance_id),
            json::field("instance_chain", &O::RecoverDetachment::instance_chain),
            json::field("definition_node_id", &O::RecoverDetachment::definition_node_id),
            json::field("parent_id", &O::RecoverDetachment::parent_id),
            json::field("index", &O::RecoverDetachment::index))),
    json::variant<O::Rename>(
        "rename", json::record<O::Rename>("struct variant Operation::Rename", detail::kClosed,
                                          json::field("name", &O::Rename::name))));

// No field is optional, so a command without base_revision or operations fails to read. An empty
// operations list has the right shape for this table and is left for Command::validate to refuse.
constexpr auto kCommandTable = json::record<Command>(
    "struct Command", detail::kClosed, json::field("command_id", &Command::command_id),
    json::field("document_id", &Command::document_id),
    json::field("base_revision", &Command::base_revision),
    json::field("operations", &Command::operations));

}  // namespace

// The alternative held in v.value decides which name goes out as `kind`. An operation type added
// to the variant therefore needs its own entry in the table before it can be written or read.
json::Status json_write(json::Writer& w, const Operation& v) {
  return kOperationTable.write(w, v.value);
}
// The table's status is passed on unchanged, so errors from nested values reach the caller as they
// are. Nodes inside insert_node and replace_node are read from buffered content here, which is the
// case the NodeKind reader guards with its extra look at `kind`.
json::Status json_read(const json::In& in, Operation& out) {
  return kOperationTable.read(in, out.value);
}

// Command is itself the record its table describes, so the macro can bind the two directly.
// Operation needs the handwritten pair above because its table works on the inner `value` member.
VOK_JSON_CODEC_FROM(Command, kCommandTable)

Status Command::validate() const {
  // Both ends of the count are included: 1 and 1'000 operations pass, 0 and 1'001 fail.
  // ProposalDraft::validate uses the same limit, and a kept proposal becomes a Command, so the two
  // numbers must change together or a valid proposal could yield a command refused here. One
  // message covers all four causes.
  if (!id(command_id) || !id(document_id) || operations.empty() || operations.size() > 1'000)
    return fail("Invalid command identity or operation count");
  // Success speaks only for the two ids and the count. base_revision and the contents of the
  // operations have not been looked at, so whether they fit the document is still open.
  return {};
}

}  // namespace vok_design::model
