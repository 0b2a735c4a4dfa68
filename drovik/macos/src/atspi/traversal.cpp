#include "drovik_macos/atspi/traversal.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <thread>
#include <unordered_set>

#include "child_read.hpp"
#include "connection.hpp"
#include "decode.hpp"
#include "drovik_core/tree/accname.hpp"
#include "drovik_core/tree/roles.hpp"
#include "drovik_macos/atspi/actions.hpp"
#include "drovik_macos/atspi/retained.hpp"
#include "drovik_macos/atspi/roles.hpp"
#include "node_evidence.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/log.hpp"

namespace drovik_macos::atspi {

namespace json = vok_core::json;
using drovik_core::AdapterError;
using drovik_core::ErrorCode;
using drovik_core::EvidenceRequirements;
using drovik_core::LocatorStats;
using drovik_core::ObservedSubtree;
using drovik_core::Rect;
using drovik_core::Result;

bool should_read_child_label(std::string_view token) {
  static constexpr std::array<std::string_view, 19> kRoles = {
      "button",      "option",      "slider",   "switch", "colorwell", "textfield", "menubutton",
      "incrementor", "radiobutton", "cell",     "link",   "listbox",   "checkbox",  "combobox",
      "dockitem",    "menuitem",    "treeitem", "tab",    "row"};
  return std::find(kRoles.begin(), kRoles.end(), token) != kRoles.end();
}

AdapterError permission_error(std::string_view phase) {
  return AdapterError(ErrorCode::perm_denied,
                      "Accessibility API is disabled while reading live locator evidence")
      .with_suggestion("Grant Accessibility permission, then retry")
      .with_details(json::Value{{"kind", "locator_api_disabled"}, {"phase", std::string(phase)}});
}

AdapterError semantic_read_error(CallStatus status, std::string_view phase) {
  const std::string name(call_status_name(status));
  if (status == CallStatus::disabled)
    return AdapterError(ErrorCode::perm_denied, "Accessibility API was disabled during observation")
        .with_suggestion("Grant Accessibility permission, then retry")
        .with_details(json::Value{{"status", name},
                                  {"kind", "observation_semantic_read"},
                                  {"phase", std::string(phase)}});
  return AdapterError(ErrorCode::app_unresponsive, "Accessibility evidence read did not complete")
      .with_suggestion("Retry within the existing operation deadline")
      .with_details(json::Value{{"status", name},
                                {"complete", false},
                                {"kind", "observation_semantic_read"},
                                {"phase", std::string(phase)},
                                {"retryable", true}});
}

std::optional<AdapterError> read_refusal(const RawNode& raw) {
  if (raw.disabled()) return permission_error(raw.disabled_phase());
  if (raw.label_refused) return semantic_read_error(CallStatus::disabled, raw.label_refused);
  return std::nullopt;
}

// Named (not anonymous): `PendingNode`, which node_evidence.hpp declares, holds these.
namespace traversal_parts {

// What every read of one observation shares; held by the pending reads so that replies
// arriving after the walk ended find it still alive.
struct Shared {
  Connection* connection = nullptr;
  drovik_core::Deadline deadline;
  drovik_core::ObservationBudget budget;
  std::size_t prefetch_child_limit = 0;
  explicit Shared(const drovik_core::Deadline& d) : deadline(d) {}
};

}  // namespace traversal_parts

using namespace traversal_parts;

// One object being read (exposed to node_evidence.cpp through node_evidence.hpp).
struct PendingNode : std::enable_shared_from_this<PendingNode> {
  std::shared_ptr<Shared> shared;
  ObjectRef ref;
  EvidenceRequirements fields;
  bool read_labels = true;
  // The object's children lie within the logical depth limit (a single read's always do).
  bool children_within_depth = true;
  RawNode raw;
  std::vector<std::unique_ptr<LabelChild>> label_children;
  int outstanding = 0;
  int stage = 0;
  bool done = false;
  bool started = false;

  void start();
  void start_full();
  void read_role(const Connection::Facts* known);
  // `long_read`: a call whose work grows with the object (a long child list) gets the
  // mutation slice (half the time left, at least 250 ms) instead of the read slice.
  void issue(CallSpec spec, std::function<void(PendingNode&, Reply&)> handle,
             bool long_read = false);
  void advance();
  void stage_two();
  void issue_actions();
  static constexpr int kActionAsks = 3;
  int action_asks = 0;
  void stage_three();
  void stage_four();
  // A child list that cannot be had in one call is read by index, one page of 128 at a
  // time, so that no call waits behind a whole list in the application; the count is read
  // again after the last page.
  bool paging() const { return raw.paged && !count_issued; }
  void issue_child_list();
  // The list asked without its count (the count could not be read).
  void issue_uncounted();
  void issue_page();
  // A list read whose count changed or whose page failed is read again (the count, then the
  // list), up to three passes at most 1 ms apart.
  bool another_pass() const;
  void start_pass();
  int passes = 1;
  bool recount_failed = false;
  int list_attempts = 0;
  bool list_retry = false;
  std::size_t page_next = 0;
  std::size_t page_total = 0;
  bool count_issued = false;
};

namespace {

CallSpec spec(const ObjectRef& o, const char* iface, const char* method, GVariant* args,
              const char* type) {
  CallSpec s;
  s.object = &o;
  s.interface = iface;
  s.method = method;
  s.args = args;
  s.reply_type = type;
  return s;
}

// A child list that could not be read is told at debug level: the read that failed
// ("initial_count" the count the list was then asked without, "prefix" the list asked whole,
// "indexed_child" a child asked by index, "stable_count" the count read again after the pages),
// its outcome and the count the node gave.
void trace_child_read(const RawNode& raw) {
  if (!raw.children_s) return;
  const bool counted = raw.props_s == CallStatus::ok;
  if (raw.uncounted) {
    ChildReadTelemetry t;
    if (raw.props_s && *raw.props_s != CallStatus::ok)
      record_child_read(t, "initial_count", *raw.props_s, std::nullopt);
  }
  CallStatus status = *raw.children_s;
  std::string_view phase;
  if (raw.page_failures > 0) {
    phase = "indexed_child";
    status = raw.page_status;
  } else if (raw.paged && status != CallStatus::ok) {
    phase = "stable_count";
  } else if (status != CallStatus::ok && status != CallStatus::no_value &&
             status != CallStatus::unsupported) {
    phase = "prefix";
  } else {
    return;
  }
  ChildReadTelemetry t;
  record_child_read(t, phase, status,
                    counted ? std::optional<std::int32_t>(raw.props.child_count) : std::nullopt);
}

}  // namespace

void PendingNode::issue(CallSpec s, std::function<void(PendingNode&, Reply&)> handle,
                        bool long_read) {
  auto ms = long_read ? mutation_timeout_ms(shared->deadline) : read_timeout_ms(shared->deadline);
  if (!ms) {
    if (s.args) g_variant_unref(g_variant_ref_sink(s.args));
    raw.deadline_hit = true;
    Reply r;
    r.status = CallStatus::cannot_complete;
    handle(*this, r);
    return;
  }
  s.timeout_ms = *ms;
  s.deadline = &shared->deadline;
  s.mutation_slice = long_read;
  ++outstanding;
  ++raw.calls;
  auto self = shared_from_this();
  shared->connection->call_async(s, [self, handle = std::move(handle)](Reply r) {
    if (r.deadline_exhausted) self->raw.deadline_hit = true;
    handle(*self, r);
    if (--self->outstanding == 0) self->advance();
  });
}

void PendingNode::start() {
  if (started) return;
  started = true;
  start_full();
}

// The role: known from an earlier read of the object, or asked.
void PendingNode::read_role(const Connection::Facts* known) {
  if (known && known->role) {
    raw.role_s = CallStatus::ok;
    raw.role = *known->role;
    return;
  }
  issue(spec(ref, decode::kAccessible, "GetRole", nullptr, "(u)"), [](PendingNode& n, Reply& r) {
    n.raw.role_s = r.status;
    if (r.ok()) {
      n.raw.role = decode::role(r.value);
      n.shared->connection->remember_role(n.ref, n.raw.role);
    }
  });
}

void PendingNode::start_full() {
  stage = 1;
  ++outstanding;  // held until every first-stage call is issued
  Connection& c = *shared->connection;
  const Connection::Facts* known = c.facts(ref);
  read_role(known);
  // The interfaces decide which further reads apply (actions, a value to read or set).
  if (fields.actions || fields.values) {
    if (known && known->interfaces) {
      raw.ifaces_s = CallStatus::ok;
      raw.interfaces = *known->interfaces;
    } else {
      issue(spec(ref, decode::kAccessible, "GetInterfaces", nullptr, "(as)"),
            [](PendingNode& n, Reply& r) {
              n.raw.ifaces_s = r.status;
              if (r.ok()) {
                n.raw.interfaces = Interfaces::from_names(decode::strings(r.value));
                n.raw.interfaces.scroll_to =
                    n.raw.interfaces.component && n.shared->connection->offers_scroll_to(n.ref.bus);
                n.shared->connection->remember_interfaces(n.ref, n.raw.interfaces);
              }
            });
    }
  }
  issue(spec(ref, decode::kProperties, "GetAll", g_variant_new("(s)", decode::kAccessible),
             "(a{sv})"),
        [](PendingNode& n, Reply& r) {
          n.raw.props_s = r.status;
          if (r.ok()) n.raw.props = decode::properties(r.value);
        });
  if (fields.states || fields.actions || fields.values) {
    issue(spec(ref, decode::kAccessible, "GetState", nullptr, "(au)"),
          [](PendingNode& n, Reply& r) {
            n.raw.state_s = r.status;
            if (r.ok()) n.raw.states = decode::states(r.value);
          });
  }
  if (fields.bounds || fields.states) {
    issue(spec(ref, decode::kComponent, "GetExtents", g_variant_new("(u)", 0u), "((iiii))"),
          [](PendingNode& n, Reply& r) {
            n.raw.extents_s = r.status;
            if (r.ok()) n.raw.extents = decode::extents(r.value);
          });
  }
  if (--outstanding == 0) advance();
}

void PendingNode::advance() {
  while (outstanding == 0 && !done) {
    const int from = stage;
    if (stage == 1) {
      stage = 2;
      stage_two();
    } else if (stage == 2 && list_retry) {
      list_retry = false;
      if (list_attempts < 2) {
        issue_child_list();
      } else {
        raw.paged = true;
        page_total = std::min<std::size_t>(static_cast<std::size_t>(raw.props.child_count),
                                           shared->prefetch_child_limit);
        raw.children.assign(page_total, ObjectRef{});
      }
      continue;
    } else if (stage == 2 && paging()) {
      issue_page();
      continue;
    } else if (stage == 2 && another_pass()) {
      ++outstanding;
      start_pass();
      --outstanding;
      continue;
    } else if (stage == 2) {
      stage = 3;
      stage_three();
    } else if (stage == 3) {
      stage = 4;
      stage_four();
    } else {
      done = true;
    }
    if (stage == from) break;
  }
}

// Second stage: what depends on the role, the states and the child count.
void PendingNode::stage_two() {
  if (raw.gone()) shared->connection->forget(ref);
  if (raw.gone() || raw.disabled()) return;
  ++outstanding;
  const bool role_ok = raw.role_s == CallStatus::ok;
  const bool ifaces_ok = raw.ifaces_s == CallStatus::ok;
  if (fields.actions && role_ok && ifaces_ok && raw.interfaces.action) issue_actions();
  if (fields.values && role_ok && ifaces_ok) {
    if (reads_text_value(raw.role) && raw.interfaces.text) {
      // One character more than the field may hold bytes: a longer text is known to be cut.
      const auto chars = static_cast<std::int32_t>(
          std::min<std::uint64_t>(shared->budget.max_field_bytes + 1, 0x7fffffff));
      issue(spec(ref, decode::kText, "GetText", g_variant_new("(ii)", 0, chars), "(s)"),
            [](PendingNode& n, Reply& r) {
              n.raw.value_s = r.status;
              if (r.ok()) n.raw.text_value = decode::text(r.value);
            });
    } else if (reads_numeric_value(raw.role) && raw.interfaces.value) {
      issue(spec(ref, decode::kProperties, "Get",
                 g_variant_new("(ss)", decode::kValue, "CurrentValue"), "(v)"),
            [](PendingNode& n, Reply& r) {
              n.raw.value_s = r.status;
              if (r.ok()) {
                n.raw.number_value = decode::number_property(r.value);
                if (!n.raw.number_value) n.raw.value_s = CallStatus::failure;
              }
            });
    }
  }
  // The child list, up to what any walk could keep of it.
  if (raw.props_s == CallStatus::ok && raw.props.child_count > 0) {
    issue_child_list();
  } else if (raw.props_s == CallStatus::ok || raw.props_s == CallStatus::no_value ||
             raw.props_s == CallStatus::unsupported) {
    raw.children_s = CallStatus::ok;  // an authoritative empty list
  } else if (raw.props_s) {
    issue_uncounted();
  }
  if (--outstanding == 0) return;  // advance() goes on
}

// The action names, asked again (three asks in all, at most 1 ms apart) while the application
// gives no answer in time and the deadline leaves time.
void PendingNode::issue_actions() {
  ++action_asks;
  issue(spec(ref, decode::kAction, "GetActions", nullptr, "(a(sss))"),
        [](PendingNode& n, Reply& r) {
          n.raw.actions_s = r.status;
          if (r.status == CallStatus::cannot_complete && !r.deadline_exhausted &&
              n.action_asks < kActionAsks && !n.shared->deadline.is_expired()) {
            const auto left = std::chrono::milliseconds(n.shared->deadline.remaining_ms());
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(1)));
            if (!n.shared->deadline.is_expired()) {
              n.issue_actions();
              return;
            }
          }
          if (!r.ok()) return;
          if (auto names = decode::action_names(r.value))
            n.raw.action_names = std::move(*names);
          else
            n.raw.actions_s = CallStatus::over_bound;
        });
}

// The whole list in one call. A long list that does not come back within the read slice
// (a toolkit creating thousands of accessible objects on the first ask) is asked once more,
// then read by index, a page at a time.
void PendingNode::issue_child_list() {
  ++list_attempts;
  const bool long_list = raw.props.child_count > static_cast<std::int32_t>(kChildPage);
  issue(
      spec(ref, decode::kAccessible, "GetChildren", nullptr, "(a(so))"),
      [](PendingNode& n, Reply& r) {
        n.raw.children_s = r.status;
        n.raw.child_reads += 1;
        if (r.ok()) {
          n.raw.children = decode::objects(r.value);
          n.raw.children_s = CallStatus::ok;
        } else if (r.status == CallStatus::cannot_complete && !n.raw.deadline_hit &&
                   static_cast<std::size_t>(n.raw.props.child_count) > kChildPage) {
          n.list_retry = true;
        }
      },
      long_list);
}

void PendingNode::issue_page() {
  ++outstanding;
  if (page_next < page_total) {
    const std::size_t end = std::min(page_total, page_next + kChildPage);
    raw.child_reads += 1;
    for (std::size_t i = page_next; i < end; ++i) {
      issue(spec(ref, decode::kAccessible, "GetChildAtIndex",
                 g_variant_new("(i)", static_cast<std::int32_t>(i)), "((so))"),
            [i](PendingNode& n, Reply& r) {
              if (r.ok()) {
                n.raw.children[i] = decode::object_reply(r.value);
              } else {
                ++n.raw.page_failures;
                n.raw.page_status = r.status;
              }
            });
    }
    page_next = end;
  } else {
    count_issued = true;
    issue(spec(ref, decode::kProperties, "Get",
               g_variant_new("(ss)", decode::kAccessible, "ChildCount"), "(v)"),
          [](PendingNode& n, Reply& r) {
            n.raw.child_reads += 1;
            if (r.ok()) n.raw.second_count = decode::int_property(r.value);
            n.raw.children_s = r.ok() && n.raw.second_count ? CallStatus::ok
                               : r.ok()                     ? CallStatus::failure
                                                            : r.status;
          });
  }
  --outstanding;
}

void PendingNode::issue_uncounted() {
  raw.uncounted = true;
  issue(spec(ref, decode::kAccessible, "GetChildren", nullptr, "(a(so))"),
        [](PendingNode& n, Reply& r) {
          n.raw.children_s = r.status;
          n.raw.child_reads += 1;
          if (r.ok()) n.raw.children = decode::objects(r.value);
        });
}

bool PendingNode::another_pass() const {
  if (raw.uncounted || recount_failed || passes >= kChildReadPasses) return false;
  if (shared->deadline.is_expired() || raw.gone() || raw.disabled()) return false;
  if (raw.props_s != CallStatus::ok || !raw.children_s) return false;
  if (raw.paged && !count_issued) return false;  // pages still to read
  if (raw.children_s == CallStatus::ok) return !raw.children_stable();
  // A list (or the count after the pages) that failed, unless the element is gone.
  return raw.children_s != CallStatus::invalid_element;
}

void PendingNode::start_pass() {
  // What went wrong in the pass just read is told and counted before it is read again.
  trace_child_read(raw);
  const CallStatus failed = raw.page_failures > 0 ? raw.page_status : *raw.children_s;
  if (failed == CallStatus::cannot_complete) raw.retried_cannot_complete += 1;
  if (failed == CallStatus::failure || failed == CallStatus::invalid_argument)
    raw.retried_native_failures += 1;
  if (failed == CallStatus::ok) raw.count_changed = true;
  ++passes;
  const auto left = std::chrono::milliseconds(shared->deadline.remaining_ms());
  std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kChildReadPause)));
  raw.children.clear();
  raw.children_s.reset();
  raw.page_failures = 0;
  raw.page_status = CallStatus::ok;
  raw.second_count.reset();
  page_next = 0;
  page_total = 0;
  count_issued = true;  // no page before the count is in
  issue(spec(ref, decode::kProperties, "Get",
             g_variant_new("(ss)", decode::kAccessible, "ChildCount"), "(v)"),
        [](PendingNode& n, Reply& r) {
          n.raw.child_reads += 1;
          const auto count = r.ok() ? decode::int_property(r.value) : std::nullopt;
          if (!count) {
            n.recount_failed = true;
            n.raw.children_s = r.ok() ? CallStatus::failure : r.status;
            return;
          }
          n.raw.props.child_count = *count;
          if (*count <= 0) {
            n.raw.children_s = CallStatus::ok;
            return;
          }
          if (n.raw.paged) {
            n.count_issued = false;
            n.page_total = std::min<std::size_t>(static_cast<std::size_t>(*count),
                                                 n.shared->prefetch_child_limit);
            n.raw.children.assign(n.page_total, ObjectRef{});
          } else {
            n.issue_child_list();
          }
        });
}

// Third stage: the child labels of a nameless control, from its first five children.
void PendingNode::stage_three() {
  if (raw.gone() || raw.disabled()) return;
  if (!read_labels || !(fields.names || fields.descriptions)) return;
  if (raw.role_s != CallStatus::ok || raw.props_s != CallStatus::ok) return;
  const std::string_view token = raw.token();
  if (!should_read_child_label(token) || !drovik_core::is_blank(raw.props.name) ||
      !drovik_core::is_blank(raw.props.description))
    return;
  raw.labels_wanted = true;
  if (raw.children_s != CallStatus::ok) return;
  ++outstanding;
  const std::size_t n = std::min<std::size_t>(raw.children.size(), 5);
  for (std::size_t i = 0; i < n; ++i) {
    auto child = std::make_unique<LabelChild>();
    child->ref = raw.children[i];
    LabelChild* c = child.get();
    label_children.push_back(std::move(child));
    raw.label_reads += 1;
    issue(spec(c->ref, decode::kAccessible, "GetRole", nullptr, "(u)"),
          [c](PendingNode&, Reply& r) {
            c->role_s = r.status;
            if (r.ok()) c->role = decode::role(r.value);
          });
    issue(spec(c->ref, decode::kProperties, "GetAll", g_variant_new("(s)", decode::kAccessible),
               "(a{sv})"),
          [c](PendingNode&, Reply& r) {
            c->props_s = r.status;
            if (r.ok()) c->props = decode::properties(r.value);
          });
  }
  --outstanding;
}

// Fourth stage: below a cell or group child, its first five children.
void PendingNode::stage_four() {
  if (label_children.empty()) return;
  ++outstanding;
  for (auto& c : label_children) {
    if (c->role_s != CallStatus::ok || !is_label_container(c->role)) continue;
    if (c->props_s != CallStatus::ok || c->props.child_count <= 0) continue;
    LabelChild* cp = c.get();
    issue(spec(cp->ref, decode::kAccessible, "GetChildren", nullptr, "(a(so))"),
          [cp](PendingNode& n, Reply& r) {
            cp->children_s = r.status;
            if (!r.ok()) return;
            cp->grandchildren = decode::objects(r.value);
            const std::size_t k = std::min<std::size_t>(cp->grandchildren.size(), 5);
            for (std::size_t i = 0; i < k; ++i) {
              auto g = std::make_unique<LabelChild>();
              g->ref = cp->grandchildren[i];
              LabelChild* gp = g.get();
              cp->inner.push_back(std::move(g));
              n.raw.label_reads += 1;
              n.issue(spec(gp->ref, decode::kAccessible, "GetRole", nullptr, "(u)"),
                      [gp](PendingNode&, Reply& rr) {
                        gp->role_s = rr.status;
                        if (rr.ok()) gp->role = decode::role(rr.value);
                      });
              n.issue(spec(gp->ref, decode::kProperties, "GetAll",
                           g_variant_new("(s)", decode::kAccessible), "(a{sv})"),
                      [gp](PendingNode&, Reply& rr) {
                        gp->props_s = rr.status;
                        if (rr.ok()) gp->props = decode::properties(rr.value);
                      });
            }
          });
  }
  --outstanding;
}

namespace {

// Collects the child labels once the label reads are done.
void collect_labels(PendingNode& n) {
  collect_child_labels(
      n.raw, n.label_children,
      n.children_within_depth ? reported_children(n.raw, n.shared->prefetch_child_limit) : 0);
}

// The objects of a visited subtree, in the same shape as the subtree.
struct RefNode {
  ObjectRef ref;
  bool list_whole = true;
  std::vector<RefNode> children;
};
struct Visited {
  ObservedSubtree subtree;
  RefNode refs;
};

void flatten(RefNode& node, std::vector<ObjectRef>& out, std::vector<bool>& whole) {
  out.push_back(std::move(node.ref));
  whole.push_back(node.list_whole);
  for (auto& c : node.children) flatten(c, out, whole);
}

class Walker {
 public:
  Walker(Bus& bus, const drovik_core::ObservationRequest& request, std::optional<Rect> viewport)
      : bus_(bus),
        connection_(bus.connection()),
        request_(request),
        shared_(std::make_shared<Shared>(request.deadline)),
        viewport_(viewport) {
    shared_->connection = &connection_;
    shared_->budget = request.budget;
    shared_->prefetch_child_limit =
        static_cast<std::size_t>(std::min({request.budget.max_children_per_node,
                                           request.budget.max_nodes, request.budget.max_edges}));
  }

  Result<TraversalResult> run(const ObjectRef& start, drovik_core::ObservationSource source) {
    Connection::Scope scope(connection_);
    handles_ = 1;
    stats_.traversal.peak_handles_owned = 1;
    auto root_read = begin(start, true, 0);
    auto visited = visit(root_read, 0, 0);
    if (!visited) return std::unexpected(visited.error());
    if (handles_ != 0) {
      return std::unexpected(
          AdapterError(ErrorCode::internal,
                       "observation retained " + std::to_string(handles_) + " native handles"));
    }
    if (!*visited) {
      const bool deadline = stats_.reads.health.deadline_exhausted > 0;
      return std::unexpected(
          AdapterError(deadline ? ErrorCode::timeout : ErrorCode::app_unresponsive,
                       "Accessibility observation ended before reading its root")
              .with_details(json::Value{{"kind", "observation_root_incomplete"},
                                        {"complete", false},
                                        {"query_stats", drovik_core::to_json(stats_)}}));
    }
    std::vector<ObservedSubtree> roots;
    roots.push_back(std::move((*visited)->subtree));
    std::vector<ObjectRef> refs;
    std::vector<bool> whole;
    flatten((*visited)->refs, refs, whole);
    auto tree = drovik_core::ObservedTree::from_roots(std::move(roots), std::move(source), stats_,
                                                      complete_);
    if (!tree) return std::unexpected(tree.error());
    return TraversalResult{std::move(*tree), stats_.activation.ready, std::move(refs),
                           std::move(whole), std::move(gone_),        text_used_};
  }

 private:
  // `logical`: the object's logical depth. An object whose children lie beyond the depth
  // limit reads them for its labels only in a skeleton, or as the root of a request whose root
  // asks for names its descendants do not (a control with labels is never a transparent
  // wrapper, so its children are one level deeper).
  std::shared_ptr<PendingNode> begin(const ObjectRef& ref, bool root, std::uint8_t logical) {
    auto n = std::make_shared<PendingNode>();
    n->shared = shared_;
    n->ref = ref;
    n->raw.ref = ref;
    n->fields = root ? request_.evidence.root : request_.evidence.descendants;
    n->read_labels = logical + 1 <= request_.max_depth || request_.skeleton ||
                     (root && request_.hydrates_root_name_from_children());
    n->children_within_depth = logical + 1 <= request_.max_depth;
    n->start();
    ++ahead_;
    return n;
  }

  void wait(PendingNode& n) {
    while (!n.done) connection_.iterate(true);
  }

  bool deadline_passed() const { return request_.deadline.is_expired(); }

  Result<std::optional<Visited>> visit(const std::shared_ptr<PendingNode>& node,
                                       std::uint8_t logical, std::uint8_t raw_depth) {
    const auto give_up = [&] { handles_ = handles_ > 0 ? handles_ - 1 : 0; };
    --ahead_;
    if (deadline_passed()) {
      stats_.reads.health.deadline_exhausted += 1;
      complete_ = false;
      give_up();
      return std::optional<Visited>();
    }
    if (!path_.insert(node->ref).second) {
      stats_.traversal.cycles_skipped += 1;
      give_up();
      return std::optional<Visited>();
    }
    const auto leave = [&] { path_.erase(node->ref); };
    const auto& budget = request_.budget;
    if (nodes_used_ >= budget.max_nodes) {
      stats_.traversal.limits.node_hits += 1;
      complete_ = false;
      leave();
      give_up();
      return std::optional<Visited>();
    }
    nodes_used_ += 1;
    stats_.traversal.nodes_visited += 1;
    stats_.traversal.max_logical_depth = std::max(stats_.traversal.max_logical_depth, logical);
    stats_.traversal.max_raw_depth = std::max(stats_.traversal.max_raw_depth, raw_depth);

    wait(*node);
    collect_labels(*node);
    RawNode& raw = node->raw;
    account_reads(raw);
    if (auto refused = read_refusal(raw)) {
      leave();
      give_up();
      return std::unexpected(std::move(*refused));
    }
    if (raw.gone()) {
      leave();
      give_up();
      if (raw_depth == 0) {
        return std::unexpected(
            AdapterError(ErrorCode::stale_ref,
                         "Live locator root is no longer a valid accessibility element")
                .with_suggestion("Refresh the source snapshot and retry the locator")
                .with_details(json::Value{{"kind", "locator_root_invalid"}}));
      }
      complete_ = false;
      gone_.push_back({placed_, raw_depth});
      return std::optional<Visited>();
    }
    if (raw.deadline_hit && raw.role_s != CallStatus::ok) {
      // Nothing of the node itself could be read before the deadline.
      stats_.reads.health.deadline_exhausted += 1;
      complete_ = false;
      leave();
      give_up();
      return std::optional<Visited>();
    }
    ++placed_;  // the node is the tree's next one

    NodeContext context{viewport_, request_.budget, &text_used_};
    NodeEvidence ev = build_evidence(raw, node->fields, context, stats_);
    if (raw.token() == "webarea") stats_.activation.ready = true;
    if (ev.wrapper) stats_.traversal.web_wrapper_nodes += 1;

    Visited result;
    result.refs.ref = node->ref;
    ObservedSubtree& out = result.subtree;
    out.evidence = std::move(ev.evidence);
    out.evidence_complete = ev.complete;
    out.index_authoritative = true;

    const bool counted = raw.props_s == CallStatus::ok;
    const std::uint64_t nodes_left = budget.max_nodes - std::min(budget.max_nodes, nodes_used_);
    const std::uint64_t edges_left = budget.max_edges - std::min(budget.max_edges, edges_used_);
    const std::uint64_t child_limit =
        std::min({nodes_left, edges_left, budget.max_children_per_node});
    // A list read without its count is known whole only when it holds fewer children than the
    // limit; one that reaches the limit may have more (one more is reported).
    const bool uncounted_list = raw.uncounted && raw.children_listed();
    const bool uncounted_whole = uncounted_list && raw.children.size() < child_limit;
    const std::uint64_t reported = reported_children(raw, child_limit);
    if (budget.max_children_per_node < reported) stats_.traversal.limits.child_hits += 1;
    if (edges_left < reported) stats_.traversal.limits.edge_hits += 1;
    if (nodes_left < reported) stats_.traversal.limits.node_hits += 1;

    const std::uint8_t child_logical =
        ev.wrapper ? logical : static_cast<std::uint8_t>(std::min(255, logical + 1));
    const std::uint8_t child_raw = static_cast<std::uint8_t>(std::min(255, raw_depth + 1));

    const bool list_ok = raw.children_listed();
    std::vector<ObjectRef> kids;
    if (list_ok) {
      kids = raw.children;
      if (kids.size() > child_limit) kids.resize(static_cast<std::size_t>(child_limit));
    }
    handles_ += kids.size();
    stats_.traversal.peak_handles_owned =
        std::max<std::uint64_t>(stats_.traversal.peak_handles_owned, handles_);

    bool subtree_complete = list_ok && raw.children_stable() && kids.size() >= reported;
    result.refs.list_whole = subtree_complete;
    if (child_logical > request_.max_depth) {
      handles_ -= kids.size();
      if (reported > 0)
        out.omitted_children =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(reported, 0xffffffffu));
      subtree_complete = raw.uncounted ? uncounted_whole
                         : list_ok     ? raw.children_stable()
                                       : counted;
      result.refs.list_whole = subtree_complete;
      out.children_complete = subtree_complete;
      if (!subtree_complete) complete_ = false;
    } else {
      edges_used_ = std::min(budget.max_edges, edges_used_ + kids.size());
      if (!subtree_complete) complete_ = false;
      const std::optional<Rect> saved = viewport_;
      const std::optional<std::uint32_t> saved_parent = parent_role_;
      viewport_ = clipped_viewport(viewport_, raw, top_level(raw, raw_depth));
      parent_role_ = raw.role_s == CallStatus::ok ? std::optional(raw.role) : std::nullopt;
      if (raw_depth >= request_.max_raw_depth && !kids.empty()) {
        stats_.traversal.limits.depth_hits += 1;
        handles_ -= kids.size();
        complete_ = false;
        subtree_complete = false;
        result.refs.list_whole = false;
      } else {
        // The children's indices can be trusted only when their list was read whole and
        // agrees with the count read beside it.
        const bool list_authoritative =
            raw.uncounted ? uncounted_whole : list_ok && raw.children_stable();
        auto visited = visit_children(kids, child_logical, child_raw, list_authoritative, result,
                                      subtree_complete);
        if (!visited) {
          viewport_ = saved;
          parent_role_ = saved_parent;
          leave();
          give_up();
          return std::unexpected(visited.error());
        }
      }
      viewport_ = saved;
      parent_role_ = saved_parent;
      out.children_complete = subtree_complete;
    }
    leave();
    give_up();
    if (!out.children_complete) complete_ = false;

    auto token = retained::capture(node->ref);
    if (!token) return std::unexpected(token.error());
    if (*token)
      out.evidence.identifiers = std::move(out.evidence.identifiers).with_retained_object(**token);
    return std::optional<Visited>(std::move(result));
  }

  // `list_authoritative`: the parent's child list was read whole; a child's index is
  // authoritative while that holds and no earlier sibling was skipped.
  Result<void> visit_children(const std::vector<ObjectRef>& kids, std::uint8_t logical,
                              std::uint8_t raw_depth, bool list_authoritative, Visited& parent,
                              bool& subtree_complete) {
    std::deque<std::shared_ptr<PendingNode>> ahead;
    std::size_t next = 0;
    const auto fill = [&] {
      // Reads ahead of the walk stay within kReadAhead over all levels; each level keeps at
      // least its next child under way.
      while (next < kids.size() && (ahead.empty() || ahead_ < kReadAhead))
        ahead.push_back(begin(kids[next++], false, logical));
    };
    fill();
    bool authoritative = list_authoritative;
    for (std::size_t i = 0; i < kids.size(); ++i) {
      if (deadline_passed()) {
        stats_.reads.health.deadline_exhausted += 1;
        complete_ = false;
        subtree_complete = false;
        handles_ -= kids.size() - i;
        ahead_ -= ahead.size();
        return {};
      }
      auto node = std::move(ahead.front());
      ahead.pop_front();
      auto child = visit(node, logical, raw_depth);
      if (!child) {
        handles_ -= kids.size() - i - 1;
        ahead_ -= ahead.size();
        return std::unexpected(child.error());
      }
      fill();
      if (!*child) {
        subtree_complete = false;
        authoritative = false;
        continue;
      }
      ObservedSubtree c = std::move((*child)->subtree);
      c.native_index = static_cast<std::uint32_t>(i);
      c.index_authoritative = authoritative;
      subtree_complete = subtree_complete && c.children_complete;
      parent.subtree.children.push_back(std::move(c));
      parent.refs.children.push_back(std::move((*child)->refs));
    }
    return {};
  }

  // Whether the object, when it has a window role, is a window (its parent is the application,
  // or it has none) rather than a web page's own dialog or alert. The parent of an object below
  // the start object is the one the walk came from; the start object's is asked, or known from
  // an earlier read. A parent whose role cannot be had leaves the object a window.
  bool top_level(const RawNode& raw, std::uint8_t raw_depth) {
    if (raw.role_s != CallStatus::ok || !is_window_role(raw.role)) return true;
    if (raw.props_s == CallStatus::ok && raw.props.parent.is_null()) return true;
    std::optional<std::uint32_t> parent = parent_role_;
    if (raw_depth == 0) {
      if (raw.props_s != CallStatus::ok) return true;
      auto role = bus_.known_role(raw.props.parent, request_.deadline);
      if (!role.ok()) return true;
      parent = role.value;
    }
    return !parent || static_cast<Role>(*parent) == Role::application;
  }

  void account_reads(const RawNode& raw) {
    trace_child_read(raw);
    count_reads(raw, stats_);
  }

  Bus& bus_;
  Connection& connection_;
  const drovik_core::ObservationRequest& request_;
  std::shared_ptr<Shared> shared_;
  std::optional<Rect> viewport_;
  // The role of the object whose children the walk is in (none above the start object, or
  // when that role could not be read).
  std::optional<std::uint32_t> parent_role_;
  LocatorStats stats_;
  std::unordered_set<ObjectRef, ObjectRefHash> path_;
  std::uint64_t nodes_used_ = 0;
  std::uint64_t edges_used_ = 0;
  std::uint64_t text_used_ = 0;
  std::uint64_t handles_ = 0;
  std::size_t ahead_ = 0;
  bool complete_ = true;
  std::size_t placed_ = 0;  // the nodes the walk has placed in the tree
  std::vector<TraversalResult::Gone> gone_;
};

}  // namespace

Result<TraversalResult> traverse(Bus& bus, const ObjectRef& start,
                                 const drovik_core::ObservationRequest& request,
                                 drovik_core::ObservationSource source,
                                 std::optional<Rect> viewport) {
  Walker walker(bus, request, viewport);
  return walker.run(start, std::move(source));
}

}  // namespace drovik_macos::atspi

namespace drovik_macos::atspi {

RawNode read_one(Bus& bus, const ObjectRef& object, const EvidenceRequirements& fields,
                 const drovik_core::Deadline& deadline, bool read_labels,
                 std::optional<std::uint64_t> child_limit) {
  Connection& c = bus.connection();
  Connection::Scope scope(c);
  auto shared = std::make_shared<Shared>(deadline);
  shared->connection = &c;
  shared->prefetch_child_limit =
      static_cast<std::size_t>(std::min(child_limit.value_or(shared->budget.max_children_per_node),
                                        shared->budget.max_children_per_node));
  auto node = std::make_shared<PendingNode>();
  node->shared = shared;
  node->ref = object;
  node->raw.ref = object;
  node->fields = fields;
  node->read_labels = read_labels;
  node->start();
  while (!node->done) c.iterate(true);
  collect_labels(*node);
  return node->raw;
}

}  // namespace drovik_macos::atspi
