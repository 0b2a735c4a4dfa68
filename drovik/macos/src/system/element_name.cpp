// One element's accessible name outside a walk (see element_name.hpp). The element is read as
// the walk reads a node, so a nameless control's child labels and every text budget apply
// alike; the call keeps statistics of its own, which an unsettled name reports.
#include "drovik_macos/system/element_name.hpp"

#include <algorithm>

#include "atspi/node_evidence.hpp"
#include "drovik_core/locator/stats.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_macos::element_name {
namespace {

namespace json = vok_core::json;
using drovik_core::AdapterError;
using drovik_core::ErrorCode;

AdapterError node_budget_exhausted() {
  return AdapterError(ErrorCode::app_unresponsive,
                      "Element name resolution exhausted its node budget")
      .with_details(json::Value{{"kind", "element_name_node_budget"}, {"complete", false}});
}

AdapterError name_incomplete(const drovik_core::LocatorStats& stats) {
  return AdapterError(ErrorCode::app_unresponsive, "Element name evidence was incomplete")
      .with_details(json::Value{{"kind", "element_name_incomplete"},
                                {"complete", false},
                                {"query_stats", drovik_core::to_json(stats)}});
}

// What is left of a limit (none once it is spent).
std::uint64_t left(std::uint64_t limit, std::uint64_t used) {
  return limit - std::min(limit, used);
}

}  // namespace

Result<NamedElement> read_named_element(Desktop& desktop, const atspi::ObjectRef& element,
                                        const drovik_core::EvidenceRequirements& also,
                                        const drovik_core::Deadline& deadline,
                                        ObservationMeter& meter) {
  const drovik_core::ObservationBudget& limits = meter.limits;
  // Refused before anything is read or spent.
  if (meter.nodes_used >= limits.max_nodes) return std::unexpected(node_budget_exhausted());
  meter.nodes_used += 1;
  drovik_core::LocatorStats stats;
  const std::uint64_t nodes_left = left(limits.max_nodes, meter.nodes_used);
  const std::uint64_t edges_left = left(limits.max_edges, meter.edges_used);
  const std::uint64_t child_limit =
      std::min({nodes_left, limits.max_children_per_node, edges_left});

  VOK_TRY(deadline.ensure_remaining());
  drovik_core::EvidenceRequirements fields = also;
  fields.roles = true;
  fields.names = true;
  const atspi::RawNode raw = atspi::read_one(*desktop.bus, element, fields, deadline,
                                             /*read_labels=*/true, child_limit);
  atspi::count_reads(raw, stats);
  if (auto refused = atspi::read_refusal(raw)) return std::unexpected(std::move(*refused));

  // An element gone while it was read leaves all its evidence unknown, its name included.
  NamedElement out;
  if (!raw.gone()) {
    const atspi::NodeContext context{std::nullopt, limits, &meter.text_used};
    out.evidence = atspi::build_evidence(raw, fields, context, stats).evidence;
    const std::uint64_t reported = atspi::reported_children(raw, child_limit);
    if (reported > limits.max_children_per_node) stats.traversal.limits.child_hits += 1;
    if (reported > edges_left) stats.traversal.limits.edge_hits += 1;
    if (reported > nodes_left) stats.traversal.limits.node_hits += 1;
    const std::uint64_t read =
        raw.children_listed() ? std::min<std::uint64_t>(raw.children.size(), child_limit) : 0;
    meter.edges_used = std::min(limits.max_edges, meter.edges_used + read);
  }

  const auto& name = out.evidence.name;
  if (name.is_not_read()) return std::unexpected(name_incomplete(stats));
  if (name.has_value()) out.name = name.value();
  return out;
}

Result<std::optional<std::string>> resolve_element_name(Desktop& desktop,
                                                        const atspi::ObjectRef& element,
                                                        const drovik_core::Deadline& deadline,
                                                        ObservationMeter& meter) {
  auto named = VOK_TRY(read_named_element(desktop, element, {}, deadline, meter));
  return std::move(named.name);
}

}  // namespace drovik_macos::element_name
