// The detachment checks. The payload of a nested detach is re-derived from the document by
// the copy rules (child lists rebuilt from the copies, instances flattened into containers,
// interaction links of the definition nodes copied onto the new ids) within planning's own
// byte counter, and compared whole.
#include "vok_design/components/detach.hpp"

#include <unordered_set>

#include "vok_design/components/resolve.hpp"
#include "vok_design/model/text_rules.hpp"

namespace vok_design::components {

using model::Document;
using model::Node;

namespace {

constexpr std::size_t kMostCopies = 10'000;
// Counts the document's own links together with the copied ones.
constexpr std::size_t kMostLinks = 10'000;

bool path_begins(const std::vector<std::string>& path, const std::vector<std::string>& head) {
  // Whole elements are compared, and a path begins with itself: {a, b} begins with {a} and with
  // {a, b}. The size test comes first because std::equal would otherwise read past the end of
  // path.
  return path.size() >= head.size() && std::equal(head.begin(), head.end(), path.begin());
}

std::vector<std::string> path_of(const std::vector<std::string>& chain, const std::string& last) {
  std::vector<std::string> out = chain;
  out.push_back(last);
  return out;
}

// A copy of a resolved node by the copy rules, before its children are attached.
Node copied(const ResolvedNode& r, const std::optional<std::string>& parent) {
  Node copy = r.node;
  // The resolved node's child ids name the originals, not the copies, so each caller attaches the
  // copied children itself.
  copy.child_ids.clear();
  // A nested instance turns into a container, because its resolved children are copied below it as
  // nodes of their own.
  if (copy.kind.instance() != nullptr) copy.kind.value = model::NodeKind::Container{};
  copy.parent_id = parent;
  return copy;
}

Result<Resolution> resolve_owner_screen(const Document& d, const std::string& owner_id) {
  const std::string screen = VOK_TRY(owner_screen(d.nodes, owner_id));
  VOK_TRY(d.validate());
  // Each call starts with full budgets; nothing is carried over from an earlier resolution.
  std::uint64_t bytes = kResolveBytes;
  std::uint64_t path_bytes = kResolvePathBytes;
  return resolve_screen_with_budget(d, screen, bytes, path_bytes);
}

}  // namespace

Result<std::vector<model::Operation>> detach_instance(const Document& d, std::string_view screen_id,
                                                      std::string_view instance_id,
                                                      const IdentitySource& identities) {
  namespace op = model::operations;
  constexpr std::size_t kMostPlan = 1'000;
  VOK_TRY(d.validate());
  std::uint64_t bytes = kResolveBytes;
  std::uint64_t path_bytes = kResolvePathBytes;
  const Resolution resolution =
      VOK_TRY(resolve_screen_with_budget(d, screen_id, bytes, path_bytes));
  // The empty chain means that only an instance placed directly on the screen is found, not one
  // inside another instance.
  const Address instance_address{{}, std::string(instance_id)};
  const ResolvedNode* instance = find(resolution.root, instance_address);
  if (instance == nullptr) return fail("Instance is not on this screen");
  if (instance->node.kind.instance() == nullptr) return fail("Select a component instance");
  VOK_TRY(d.ensure_unlocked(instance_id, true));
  // The instance is about to become a container, which would leave detachment records naming it
  // without the instance they belong to.
  for (const model::Detachment& det : d.detachments)
    if (det.owner_instance_id == instance_id)
      return fail("Resolve nested detached occurrences before detaching this instance");
  // Orphans count if they sit on this instance or anywhere inside it; the first element of a chain
  // is the outermost instance.
  for (const OrphanOverride& orphan : resolution.orphans)
    if (orphan.instance == instance_address ||
        (!orphan.instance.instance_chain.empty() &&
         orphan.instance.instance_chain.front() == instance_id))
      return fail("Resolve orphaned overrides before detaching");

  std::uint64_t budget = kDetachBytes;
  VOK_TRY(charge(budget, instance->node));
  VOK_TRY(charge(budget, instance->address));
  // SetLinks carries the complete link list, so the document's existing links are charged as well
  // as the copies.
  VOK_TRY(charge(budget, d.interaction_links));
  std::vector<model::Operation> plan;
  // The instance keeps its own id and place and only changes kind. The replacement is the first
  // operation, so the copies are inserted into a container.
  Node container = instance->node;
  container.kind.value = model::NodeKind::Container{};
  plan.push_back(model::Operation{op::ReplaceNode{std::string(instance_id), container}});

  // Catches an id that the source gives out twice within this plan, which d.nodes cannot show yet.
  std::unordered_set<std::string> handed_out;
  std::vector<std::string> relock;
  std::vector<model::InteractionLink> copied_links;
  struct Item {
    const ResolvedNode* node;
    std::string parent;
    std::uint64_t index;
  };
  std::vector<Item> stack;
  if (!instance->children.empty())
    stack.push_back({&instance->children.front(), std::string(instance_id), 0});
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    // Tested before another id is requested. The replacement takes one of the 1,000 places, so at
    // most 999 copies fit, and the link and lock operations still have to pass the final check.
    if (plan.size() > kMostPlan - 1) return fail("Component is too large to detach in one change");
    const std::string new_id = VOK_TRY(identities());
    if (!model::id(new_id) || d.nodes.contains(new_id) || !handed_out.insert(new_id).second)
      return fail("Cannot allocate an object identity");
    if (budget < kDetachNodeCost) return fail("Detached component is too large");
    budget -= kDetachNodeCost;
    VOK_TRY(charge(budget, item.node->node));
    VOK_TRY(charge(budget, item.node->address));
    VOK_TRY(charge(budget, new_id));
    VOK_TRY(charge(budget, item.parent));
    Node copy = copied(*item.node, item.parent);
    // A locked copy is inserted unlocked and noted, and its lock is set again once all inserts are
    // planned.
    if (copy.locked) {
      copy.locked = false;
      relock.push_back(new_id);
    }
    plan.push_back(
        model::Operation{op::InsertNode{new_id, std::move(copy), item.parent, item.index}});
    for (const model::InteractionLink& link : d.interaction_links) {
      // Links are matched by the definition node's id, as a resolved node is not itself a node of
      // the document. The scan stops at the first match, so each copy gets at most one link.
      if (link.source_id != item.node->address.definition_node_id) continue;
      // With 9,999 links in total one more is allowed, which makes exactly 10,000; the next is
      // refused.
      if (d.interaction_links.size() + copied_links.size() >= kMostLinks)
        return fail("Detached component has too many links");
      model::InteractionLink link_copy{new_id, link.destination_screen_id};
      VOK_TRY(charge(budget, link_copy));
      VOK_TRY(charge(budget, new_id));
      copied_links.push_back(std::move(link_copy));
      break;
    }
    const auto& kids = item.node->children;
    // Children are pushed last to first so that child 0 is popped first. Parents are therefore
    // inserted before their children and siblings in the order 0, 1, 2, which keeps each index
    // within the list at the time of its insert.
    for (std::size_t k = kids.size(); k-- > 0;) stack.push_back({&kids[k], new_id, k});
  }
  // The operation sets the whole list, so the existing links must be included. Without copied
  // links it is left out.
  if (!copied_links.empty()) {
    std::vector<model::InteractionLink> links = d.interaction_links;
    links.insert(links.end(), copied_links.begin(), copied_links.end());
    plan.push_back(model::Operation{op::SetLinks{std::move(links)}});
  }
  // Ids were noted parents first, so going backwards locks the descendants before their ancestors.
  for (auto id = relock.rbegin(); id != relock.rend(); ++id)
    plan.push_back(model::Operation{op::SetLocked{*id, true}});
  if (plan.size() > kMostPlan) return fail("Component is too large to detach in one change");
  return plan;
}

Status verify_detachment_payload(const Document& d, const model::Detachment& record,
                                 const model::NodeMap& nodes,
                                 const std::vector<model::InteractionLink>& links,
                                 const std::vector<std::string>& allocated_ids) {
  // Exactly one id is needed for each submitted node, and a detached subtree has at least its
  // root.
  if (allocated_ids.empty() || allocated_ids.size() > kMostCopies ||
      allocated_ids.size() != nodes.size())
    return fail("Invalid detached identity list");
  const Resolution resolution = VOK_TRY(resolve_owner_screen(d, record.owner_instance_id));
  // The occurrence's address: the owner, then the record's chain, and its definition node.
  Address occurrence{{record.owner_instance_id}, record.definition_node_id};
  // For owner O, record chain {A} and definition node N, the occurrence has chain {O, A} and node
  // N.
  occurrence.instance_chain.insert(occurrence.instance_chain.end(), record.instance_chain.begin(),
                                   record.instance_chain.end());
  const auto located = find_with_locks(resolution.root, occurrence);
  if (!located) return fail("Nested instance is no longer available");
  // The lock state found covers the ancestors too, so a locked parent is enough to refuse.
  if (located->locked) return fail("Unlock the instance and its ancestors before detaching");
  if (located->node->node.kind.instance() == nullptr)
    return fail("Select a nested component instance");

  // This path leaves out the owner's id, because it is compared only with records and overrides of
  // the same owner.
  const std::vector<std::string> path = path_of(record.instance_chain, record.definition_node_id);
  for (const model::Detachment& other : d.detachments) {
    if (other.owner_instance_id != record.owner_instance_id) continue;
    const std::vector<std::string> other_path =
        path_of(other.instance_chain, other.definition_node_id);
    // Testing both directions finds a detachment at, inside or around this one. For path {A, N},
    // the paths {A} and {A, N, X} conflict and {A, M} does not.
    if (path_begins(other_path, path) || path_begins(path, other_path))
      return fail("Resolve the existing detached occurrence first");
  }
  const Address owner_address{{}, record.owner_instance_id};
  // Unlike path above, this one starts with the owner's id, as the chains of resolved instance
  // addresses do.
  const std::vector<std::string> inside =
      path_of(occurrence.instance_chain, occurrence.definition_node_id);
  for (const OrphanOverride& orphan : resolution.orphans) {
    const auto& o = orphan.value;
    // An override held by the owner names its target by a chain relative to the owner. It concerns
    // this occurrence if it targets the node itself or its chain passes through it.
    const bool on_owner =
        orphan.instance == owner_address && ((o.instance_chain == record.instance_chain &&
                                              o.definition_node_id == record.definition_node_id) ||
                                             path_begins(o.instance_chain, path));
    // The other two cases are orphans held by the occurrence itself and those held by instances
    // nested inside it.
    if (on_owner || orphan.instance == occurrence ||
        path_begins(orphan.instance.instance_chain, inside))
      return fail("Resolve orphaned overrides before detaching");
  }

  // The plan: the occurrence copied depth first onto the allocated ids.
  std::uint64_t budget = kDetachBytes;
  // The expected result is built from the document alone; the submitted nodes and links are not
  // consulted until the comparison at the end.
  model::NodeMap planned;
  std::vector<model::InteractionLink> planned_links;
  std::vector<std::string> planned_ids;
  std::unordered_set<std::string> handed_out;
  std::string root_id;
  struct Item {
    const ResolvedNode* node;
    std::optional<std::string> parent;
  };
  // The root of the detached subtree has no parent, whereas detach_instance puts its first copy
  // under the instance.
  std::vector<Item> stack{{located->node, std::nullopt}};
  std::size_t next_id = 0;
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    if (planned_ids.size() == kMostCopies) return fail("Detached component exceeds object limit");
    if (next_id == allocated_ids.size()) return fail("Missing detached identity");
    // Ids are used in the order given, so the right ids in a different order give a different
    // subtree and fail.
    const std::string& new_id = allocated_ids[next_id++];
    if (!model::id(new_id) || d.nodes.contains(new_id) || !handed_out.insert(new_id).second)
      return fail("Cannot allocate an object identity");
    if (budget < kDetachNodeCost) return fail("Detached component is too large");
    budget -= kDetachNodeCost;
    VOK_TRY(charge(budget, item.node->node));
    VOK_TRY(charge(budget, item.node->address));
    VOK_TRY(charge(budget, new_id));
    // The first node popped is the occurrence itself, so its id becomes the record's root.
    if (root_id.empty()) root_id = new_id;
    // A parent is popped before its children, so it is already planned. Ids are appended in the
    // order popped, which is the original child order.
    if (item.parent)
      if (const auto parent = planned.find(*item.parent); parent != planned.end())
        parent->second.child_ids.push_back(new_id);
    // Locks inside the subtree are kept on the copies here, as the nodes are compared rather than
    // inserted one by one.
    planned.emplace(new_id, copied(*item.node, item.parent));
    planned_ids.push_back(new_id);
    for (const model::InteractionLink& link : d.interaction_links) {
      if (link.source_id != item.node->address.definition_node_id) continue;
      if (d.interaction_links.size() + planned_links.size() >= kMostLinks)
        return fail("Detached component has too many links");
      model::InteractionLink copy{new_id, link.destination_screen_id};
      VOK_TRY(charge(budget, copy));
      VOK_TRY(charge(budget, new_id));
      planned_links.push_back(std::move(copy));
      break;
    }
    // Pushed in reverse for the same depth-first order as in detach_instance; the allocated ids
    // have to follow that order.
    for (auto child = item.node->children.rbegin(); child != item.node->children.rend(); ++child)
      stack.push_back({&*child, new_id});
  }
  // Leftover ids mean that the submitted list is longer than the occurrence has nodes.
  if (next_id != allocated_ids.size()) return fail("Unexpected detached identities");

  // The other three fields come from the record itself, so this comparison really tests root_id.
  const model::Detachment planned_record{record.owner_instance_id, record.instance_chain,
                                         record.definition_node_id, root_id};
  // Everything must be equal, including the order of the links, which follows the order in which
  // nodes were copied.
  if (planned_record != record || planned != nodes || planned_links != links ||
      planned_ids != allocated_ids)
    return fail("Detached subtree does not match the selected occurrence");
  return {};
}

Status ensure_orphan_recoverable(const Document& d, const model::Detachment& record,
                                 std::string_view target_parent_id) {
  const std::string owner = VOK_TRY(owner_screen(d.nodes, record.owner_instance_id));
  const std::string target = VOK_TRY(owner_screen(d.nodes, target_parent_id));
  // Screens are compared rather than parents, so the object may go under any parent on the owner's
  // screen.
  if (owner != target) return fail("Recover the object on its original screen");
  const Resolution resolution = VOK_TRY(resolve_owner_screen(d, record.owner_instance_id));
  // The whole record has to match, so a detachment that still resolves in its place cannot be
  // moved through recovery.
  for (const model::Detachment& orphaned : resolution.orphaned_detachments)
    if (orphaned == record) return {};
  return fail("Only orphaned detached content can be recovered here");
}

Status ensure_detached_root_unlocked(const Document& d, const model::Detachment& record) {
  const Resolution resolution = VOK_TRY(resolve_owner_screen(d, record.owner_instance_id));
  // The root is looked up by its own id with an empty chain. If the resolved screen does not
  // contain it, the content counts as orphaned and must be recovered before its locks can be
  // judged.
  const auto located = find_ancestor_locks(resolution.root, Address{{}, record.root_id});
  if (!located) return fail("Detached instance is orphaned; recover it before editing");
  if (located->locked) return fail("Unlock the instance and its ancestors before editing");
  return {};
}

}  // namespace vok_design::components
