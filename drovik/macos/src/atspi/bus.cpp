/*
 * Carries out typed accessibility calls over one D-Bus connection and reports each as a Read: a
 * status, a value and whether the deadline ran out. Queries go through read(), or property() on
 * top of it, and changes go through mutate(); both refuse a null object, take a time slice from
 * the deadline, make the call and decode the reply. children_each instead sends many queries at
 * once and collects the answers by position. A value is meaningful only when the status is ok, and
 * a decoder may still turn a successful reply into another status. Roles are remembered in the
 * connection for known_role.
 */
#include "drovik_macos/atspi/bus.hpp"

#include "connection.hpp"
#include "decode.hpp"
#include "node_evidence.hpp"

namespace drovik_macos::atspi {
namespace {

constexpr const char* kRegistry = "org.a11y.atspi.Registry";

// `type` is the expected signature of the reply and `decode` runs only on an ok reply. It receives
// the whole Read and not just the value, so it can lower the status when the content is unusable.
// A failed call leaves the value as T{} makes it.
template <class T, class Decode>
Read<T> read(Connection& c, const ObjectRef& object, const char* interface, const char* method,
             GVariant* args, const char* type, const drovik_core::Deadline& deadline,
             Decode decode) {
  Read<T> r;
  // No object is refused before the deadline is consulted: nothing could be asked of it.
  if (object.is_null()) {
    // g_variant_new returns a floating reference. No call will take it over on this early return,
    // so it is sunk and released here; without this the arguments would leak.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    r.status = CallStatus::invalid_element;
    return r;
  }
  auto ms = read_timeout_ms(deadline);
  if (!ms) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    r.status = CallStatus::cannot_complete;
    // cannot_complete alone does not tell a spent deadline from a call that failed; this flag
    // does, and callers such as frames_of test it before the status.
    r.deadline_exhausted = true;
    return r;
  }
  Reply reply = c.call(CallSpec{&object, interface, method, args, type, *ms, &deadline});
  r.status = reply.status;
  r.deadline_exhausted = reply.deadline_exhausted;
  if (reply.ok()) decode(reply.value, r);
  return r;
}

GVariant* property_args(const char* interface, const char* name) {
  return g_variant_new("(ss)", interface, name);
}

// One property (Properties.Get), decoded by `get` (none: a value of another type).
template <class T, class Get>
Read<T> property(Connection& c, const ObjectRef& object, const char* interface, const char* name,
                 const drovik_core::Deadline& deadline, Get get) {
  // The signature "(v)" covers only the wrapper; the type inside the variant is checked by `get`.
  // A property holding an unexpected type thus ends as failure although the call itself succeeded.
  // Capturing `get` by reference is fine because read() runs the decoder before it returns.
  return read<T>(c, object, decode::kProperties, "Get", property_args(interface, name), "(v)",
                 deadline, [&get](const Variant& v, auto& r) {
                   auto value = get(v);
                   if (value)
                     r.value = std::move(*value);
                   else
                     r.status = CallStatus::failure;
                 });
}

// One mutation: the mutation slice instead of the read slice, a boolean answer.
Read<bool> mutate(Connection& c, const ObjectRef& object, const char* interface, const char* method,
                  GVariant* args, const char* type, const drovik_core::Deadline& deadline) {
  Read<bool> r;
  // No object is refused before the deadline is consulted: nothing could be asked of it.
  if (object.is_null()) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    r.status = CallStatus::invalid_element;
    return r;
  }
  auto ms = mutation_timeout_ms(deadline);
  if (!ms) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    r.status = CallStatus::cannot_complete;
    r.deadline_exhausted = true;
    return r;
  }
  // The trailing true is set on this path only; the queries leave that field of CallSpec at its
  // default.
  Reply reply = c.call(CallSpec{&object, interface, method, args, type, *ms, &deadline, true});
  r.status = reply.status;
  r.deadline_exhausted = reply.deadline_exhausted;
  if (reply.ok()) {
    // A reply of "(b)" carries the application's own verdict. Methods with another signature, such
    // as Properties.Set with "()", have none to give, so an answer without an error counts as
    // true.
    if (type && std::string_view(type) == "(b)") {
      gboolean b = FALSE;
      g_variant_get(reply.value.get(), "(b)", &b);
      r.value = b != FALSE;
    } else {
      r.value = true;
    }
  }
  return r;
}

// A read whose text is over the single-text bound: the status says so and nothing is kept.
template <class T>
void drop_over_bound(Read<T>& r) {
  r.status = CallStatus::over_bound;
  r.value = T{};
}

// The size is counted in bytes, and a text of exactly kSingleTextBytes is kept. A read that
// already failed passes through with its own status, so the first cause is not overwritten.
Read<std::string> bounded_text(Read<std::string> r) {
  if (r.ok() && r.value.size() > kSingleTextBytes) drop_over_bound(r);
  return r;
}

constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
constexpr const char* kSelection = "org.a11y.atspi.Selection";

}  // namespace

// Returns a pointer into `attributes`, valid only while that container is unchanged. The first
// match wins if a key occurs twice, and nullptr for a missing key stays distinct from an attribute
// that is present but empty.
const std::string* AccessibleProps::attribute(std::string_view key) const {
  for (const auto& [k, v] : attributes)
    if (k == key) return &v;
  return nullptr;
}

Bus::Bus(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
// Defined here because destroying the unique_ptr needs the complete Connection type, which
// connection.hpp supplies.
Bus::~Bus() = default;

// Ownership of the opened connection moves into the new Bus. When opening fails the error is
// passed on and no Bus is made.
drovik_core::Result<std::shared_ptr<Bus>> Bus::connect(const drovik_core::Deadline& deadline) {
  auto c = Connection::open(deadline);
  if (!c) return std::unexpected(c.error());
  return std::shared_ptr<Bus>(new Bus(std::move(*c)));
}

Read<std::vector<ObjectRef>> Bus::applications(const drovik_core::Deadline& deadline) {
  // The registry's root object has the running applications as its children, so the ordinary
  // GetChildren call lists them.
  const ObjectRef root{kRegistry, kRootPath};
  return read<std::vector<ObjectRef>>(
      *connection_, root, decode::kAccessible, "GetChildren", nullptr, "(a(so))", deadline,
      [](const Variant& v, auto& r) { r.value = decode::objects(v); });
}

Read<std::int32_t> Bus::pid_of(const std::string& bus_name, const drovik_core::Deadline& deadline) {
  // The question goes to the bus daemon and not to the application, so even an application that
  // has stopped answering can be matched to its process.
  const ObjectRef daemon{"org.freedesktop.DBus", "/org/freedesktop/DBus"};
  return read<std::int32_t>(*connection_, daemon, "org.freedesktop.DBus",
                            "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()),
                            "(u)", deadline, [](const Variant& v, auto& r) {
                              guint32 pid = 0;
                              g_variant_get(v.get(), "(u)", &pid);
                              // D-Bus sends the pid unsigned. A value above 2147483647 would
                              // become negative here, and registry_apps drops anything below 1.
                              r.value = static_cast<std::int32_t>(pid);
                            });
}

// Always asks the application and stores nothing; known_role is the variant that remembers.
Read<std::uint32_t> Bus::role(const ObjectRef& object, const drovik_core::Deadline& deadline) {
  return read<std::uint32_t>(*connection_, object, decode::kAccessible, "GetRole", nullptr, "(u)",
                             deadline,
                             [](const Variant& v, auto& r) { r.value = decode::role(v); });
}

Read<std::uint32_t> Bus::known_role(const ObjectRef& object,
                                    const drovik_core::Deadline& deadline) {
  // A remembered role is returned without a call and without looking at the deadline, so it can
  // succeed even when no time is left. This keeps repeated climbs in window_of cheap.
  if (const auto* f = connection_->facts(object); f && f->role)
    return Read<std::uint32_t>{CallStatus::ok, *f->role, false};
  auto r = role(object, deadline);
  // Only a successful answer is stored. An object reported as invalid has its remembered facts
  // removed, while a timeout or other failure leaves them alone, since it does not show that the
  // object is gone.
  if (r.ok())
    connection_->remember_role(object, r.value);
  else if (r.status == CallStatus::invalid_element)
    connection_->forget(object);
  return r;
}

Read<StateSet> Bus::states(const ObjectRef& object, const drovik_core::Deadline& deadline) {
  return read<StateSet>(*connection_, object, decode::kAccessible, "GetState", nullptr, "(au)",
                        deadline, [](const Variant& v, auto& r) { r.value = decode::states(v); });
}

// GetAll fetches the properties in one round trip, where separate name() and description() calls
// would need one each and could see the object at different moments.
Read<AccessibleProps> Bus::properties(const ObjectRef& object,
                                      const drovik_core::Deadline& deadline) {
  return read<AccessibleProps>(
      *connection_, object, decode::kProperties, "GetAll",
      g_variant_new("(s)", decode::kAccessible), "(a{sv})", deadline,
      [](const Variant& v, auto& r) {
        r.value = decode::properties(v);
        const auto& p = r.value;
        // One oversized text discards the whole set and not just that field, so an ok status
        // promises that name, description and id are all within the bound. The attributes are not
        // measured here.
        if (p.name.size() > kSingleTextBytes || p.description.size() > kSingleTextBytes ||
            (p.accessible_id && p.accessible_id->size() > kSingleTextBytes))
          drop_over_bound(r);
      });
}

// An object without a name normally gives ok with an empty string, which differs from a failed
// read; frames_of keeps such a window and drops or reports the others.
Read<std::string> Bus::name(const ObjectRef& object, const drovik_core::Deadline& deadline) {
  return bounded_text(property<std::string>(*connection_, object, decode::kAccessible, "Name",
                                            deadline, &decode::string_property));
}

Read<std::string> Bus::description(const ObjectRef& object, const drovik_core::Deadline& deadline) {
  return bounded_text(property<std::string>(*connection_, object, decode::kAccessible,
                                            "Description", deadline, &decode::string_property));
}

// Goes to read() directly because property() knows only a value or a failure, and a parent has a
// third outcome. A value of the wrong type is failure, a null reference is no_value (the object is
// at the top), and anything else is the parent.
Read<ObjectRef> TreeCalls::parent(const ObjectRef& object, const drovik_core::Deadline& deadline) {
  return read<ObjectRef>(*connection_, object, decode::kProperties, "Get",
                         property_args(decode::kAccessible, "Parent"), "(v)", deadline,
                         [](const Variant& v, auto& r) {
                           auto o = decode::object_property(v);
                           if (!o)
                             r.status = CallStatus::failure;
                           else if (o->is_null())
                             r.status = CallStatus::no_value;
                           else
                             r.value = std::move(*o);
                         });
}

// The count is what the application claims, in one small reply. It is not compared with the list
// that children() returns, and the two can differ when the tree changes between the calls.
Read<std::int32_t> TreeCalls::child_count(const ObjectRef& object,
                                          const drovik_core::Deadline& deadline) {
  return property<std::int32_t>(*connection_, object, decode::kAccessible, "ChildCount", deadline,
                                &decode::int_property);
}

// This method does no filtering of its own. A null reference in the list does no harm to later
// queries, because read() answers it with invalid_element, which frames_of skips.
Read<std::vector<ObjectRef>> TreeCalls::children(const ObjectRef& object,
                                                 const drovik_core::Deadline& deadline) {
  return read<std::vector<ObjectRef>>(
      *connection_, object, decode::kAccessible, "GetChildren", nullptr, "(a(so))", deadline,
      [](const Variant& v, auto& r) { r.value = decode::objects(v); });
}

// Result i belongs to objects[i], whatever order the replies arrive in, and each slot has its own
// status, so one failed object does not spoil the others. With 40 objects, 32 calls go out at once
// and the 33rd waits until one reply has come in.
std::vector<Read<std::vector<ObjectRef>>> TreeCalls::children_each(
    const std::vector<ObjectRef>& objects, const drovik_core::Deadline& deadline) {
  constexpr std::size_t kInFlight = 32;
  // Sized once and not resized afterwards, since the callbacks write into its slots by index while
  // further calls are still being sent.
  std::vector<Read<std::vector<ObjectRef>>> out(objects.size());
  Connection::Scope scope(*connection_);
  std::size_t pending = 0;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    while (pending >= kInFlight) connection_->iterate(true);
    // Taken after the wait for a free place, so the timeout reflects the time left when this call
    // is really sent and not when the loop began.
    auto ms = read_timeout_ms(deadline);
    if (!ms) {
      out[i].status = CallStatus::cannot_complete;
      out[i].deadline_exhausted = true;
      // The loop goes on instead of breaking off, so that each remaining slot is marked as out of
      // time. Calls already sent are still waited for below.
      continue;
    }
    if (objects[i].is_null()) {
      out[i].status = CallStatus::invalid_element;
      continue;
    }
    // Counted before the call is sent: if the callback ran while call_async was still executing,
    // its decrement would otherwise take the unsigned count below zero.
    ++pending;
    // The callback refers to the local `out` and `pending`, so this function must not return
    // before the last reply; the final loop sees to that. `i` is captured by value because the
    // loop moves on meanwhile.
    connection_->call_async(CallSpec{&objects[i], decode::kAccessible, "GetChildren", nullptr,
                                     "(a(so))", *ms, &deadline},
                            [&out, &pending, i](Reply r) {
                              out[i].status = r.status;
                              out[i].deadline_exhausted = r.deadline_exhausted;
                              if (r.ok()) out[i].value = decode::objects(r.value);
                              // Runs for failed replies as well. Both waiting loops depend on one
                              // decrement for each call sent and would not end if one were left
                              // out.
                              --pending;
                            });
  }
  while (pending > 0) connection_->iterate(true);
  return out;
}

// When the application answers with the null reference for this index, the status becomes
// no_value, so an ok result always names an object.
Read<ObjectRef> TreeCalls::child_at(const ObjectRef& object, std::int32_t index,
                                    const drovik_core::Deadline& deadline) {
  return read<ObjectRef>(*connection_, object, decode::kAccessible, "GetChildAtIndex",
                         g_variant_new("(i)", index), "((so))", deadline,
                         [](const Variant& v, auto& r) {
                           r.value = decode::object_reply(v);
                           if (r.value.is_null()) r.status = CallStatus::no_value;
                         });
}

// The number is passed on unchanged. A negative index, which applications use for an object
// without a usable parent, still has status ok, so callers must test the value too.
Read<std::int32_t> TreeCalls::index_in_parent(const ObjectRef& object,
                                              const drovik_core::Deadline& deadline) {
  return read<std::int32_t>(*connection_, object, decode::kAccessible, "GetIndexInParent", nullptr,
                            "(i)", deadline, [](const Variant& v, auto& r) {
                              gint32 i = 0;
                              g_variant_get(v.get(), "(i)", &i);
                              r.value = i;
                            });
}

// The names are full D-Bus interface names, in the form that Interfaces::from_names compares.
Read<std::vector<std::string>> Bus::interfaces(const ObjectRef& object,
                                               const drovik_core::Deadline& deadline) {
  return read<std::vector<std::string>>(
      *connection_, object, decode::kAccessible, "GetInterfaces", nullptr, "(as)", deadline,
      [](const Variant& v, auto& r) { r.value = decode::strings(v); });
}

// Uses the same coordinate type, 0u, as accessible_at_point, so a point computed from these
// extents can be passed to that call without conversion.
Read<drovik_core::Rect> ComponentCalls::extents(const ObjectRef& object,
                                                const drovik_core::Deadline& deadline) {
  return read<drovik_core::Rect>(*connection_, object, decode::kComponent, "GetExtents",
                                 g_variant_new("(u)", 0u), "((iiii))", deadline,
                                 [](const Variant& v, auto& r) { r.value = decode::extents(v); });
}

Read<std::vector<std::string>> ActionCalls::action_names(const ObjectRef& object,
                                                         const drovik_core::Deadline& deadline) {
  return read<std::vector<std::string>>(
      *connection_, object, decode::kAction, "GetActions", nullptr, "(a(sss))", deadline,
      [](const Variant& v, auto& r) {
        // As an observation keeps them: 256 names at most, each and all within the text
        // bounds of a read of its own.
        auto names = decode::action_names(v);
        std::uint64_t used = 0;
        // The decoder gives no list when there are too many names, and spend_texts refuses texts
        // that are too long singly or together. Either way the whole list is withheld, since a
        // shortened one would hide actions from available_actions. The budget and the counter
        // start fresh on each reply.
        if (names && spend_texts(*names, drovik_core::ObservationBudget{}, used))
          r.value = std::move(*names);
        else
          r.status = CallStatus::over_bound;
      });
}

// Makes the same GetActions call as action_names but keeps a pair of strings for each action and
// applies no text budget here.
Read<std::vector<std::pair<std::string, std::string>>> ActionCalls::action_bindings(
    const ObjectRef& object, const drovik_core::Deadline& deadline) {
  return read<std::vector<std::pair<std::string, std::string>>>(
      *connection_, object, decode::kAction, "GetActions", nullptr, "(a(sss))", deadline,
      [](const Variant& v, auto& r) { r.value = decode::action_bindings(v); });
}

// max_chars is an end offset in characters, not bytes: 100 asks for characters 0 to 99. UTF-8
// takes up to four bytes for each, so that text may fill 400 bytes. kSingleTextBytes is not
// applied here, so the caller's limit is what bounds the size.
Read<std::string> TextCalls::text(const ObjectRef& object, std::int32_t max_chars,
                                  const drovik_core::Deadline& deadline) {
  return read<std::string>(*connection_, object, decode::kText, "GetText",
                           g_variant_new("(ii)", 0, max_chars), "(s)", deadline,
                           [](const Variant& v, auto& r) { r.value = decode::text(v); });
}

// A value that is not a number gives failure through property(), never a made-up 0. The current
// value, minimum, maximum and increment are separate calls, so they may not describe the same
// moment.
Read<double> ValueCalls::current_value(const ObjectRef& object,
                                       const drovik_core::Deadline& deadline) {
  return property<double>(*connection_, object, decode::kValue, "CurrentValue", deadline,
                          &decode::number_property);
}

Read<ObjectRef> ComponentCalls::accessible_at_point(const ObjectRef& object, std::int32_t x,
                                                    std::int32_t y,
                                                    const drovik_core::Deadline& deadline) {
  return read<ObjectRef>(*connection_, object, decode::kComponent, "GetAccessibleAtPoint",
                         g_variant_new("(iiu)", x, y, 0u), "((so))", deadline,
                         [](const Variant& v, auto& r) {
                           r.value = decode::object_reply(v);
                           if (r.value.is_null()) r.status = CallStatus::no_value;
                         });
}

// No selection is an ordinary answer, status ok with 0, and must not be treated as a failed read.
Read<std::int32_t> TextCalls::selection_count(const ObjectRef& object,
                                              const drovik_core::Deadline& deadline) {
  return read<std::int32_t>(*connection_, object, decode::kText, "GetNSelections", nullptr, "(i)",
                            deadline, [](const Variant& v, auto& r) {
                              gint32 n = 0;
                              g_variant_get(v.get(), "(i)", &n);
                              r.value = n;
                            });
}

// `index` counts from 0 up to selection_count() - 1. The two offsets are passed on as the
// application gives them, with no check that the first is the smaller.
Read<std::pair<std::int32_t, std::int32_t>> TextCalls::selection(
    const ObjectRef& object, std::int32_t index, const drovik_core::Deadline& deadline) {
  return read<std::pair<std::int32_t, std::int32_t>>(
      *connection_, object, decode::kText, "GetSelection", g_variant_new("(i)", index), "(ii)",
      deadline, [](const Variant& v, auto& r) {
        gint32 a = 0, b = 0;
        g_variant_get(v.get(), "(ii)", &a, &b);
        r.value = {a, b};
      });
}

// The offset counts characters, as in text() and insert_text(), so it must not be used as a byte
// index into a UTF-8 std::string.
Read<std::int32_t> TextCalls::caret_offset(const ObjectRef& object,
                                           const drovik_core::Deadline& deadline) {
  return property<std::int32_t>(*connection_, object, decode::kText, "CaretOffset", deadline,
                                &decode::int_property);
}

Read<double> ValueCalls::minimum_value(const ObjectRef& object,
                                       const drovik_core::Deadline& deadline) {
  return property<double>(*connection_, object, decode::kValue, "MinimumValue", deadline,
                          &decode::number_property);
}

Read<double> ValueCalls::maximum_value(const ObjectRef& object,
                                       const drovik_core::Deadline& deadline) {
  return property<double>(*connection_, object, decode::kValue, "MaximumValue", deadline,
                          &decode::number_property);
}

Read<double> ValueCalls::minimum_increment(const ObjectRef& object,
                                           const drovik_core::Deadline& deadline) {
  return property<double>(*connection_, object, decode::kValue, "MinimumIncrement", deadline,
                          &decode::number_property);
}

// `index` is the position in the application's own action list. That list can change, so an index
// should come from a recent read of the same object.
Read<bool> ActionCalls::do_action(const ObjectRef& object, std::int32_t index,
                                  const drovik_core::Deadline& deadline) {
  return mutate(*connection_, object, decode::kAction, "DoAction", g_variant_new("(i)", index),
                "(b)", deadline);
}

// Replaces the whole content; insert_text and delete_text change a part of it. The text must be
// valid UTF-8, which GLib requires of any "s" argument.
Read<bool> TextCalls::set_text_contents(const ObjectRef& object, const std::string& text,
                                        const drovik_core::Deadline& deadline) {
  return mutate(*connection_, object, kEditableText, "SetTextContents",
                g_variant_new("(s)", text.c_str()), "(b)", deadline);
}

Read<bool> TextCalls::insert_text(const ObjectRef& object, std::int32_t position,
                                  const std::string& text, const drovik_core::Deadline& deadline) {
  // Counts characters and not bytes: "é" takes two bytes in UTF-8 but gives length 1. The position
  // is in characters too.
  const auto length = static_cast<std::int32_t>(g_utf8_strlen(text.c_str(), -1));
  return mutate(*connection_, object, kEditableText, "InsertText",
                g_variant_new("(isi)", position, text.c_str(), length), "(b)", deadline);
}

// The end is exclusive: start 2 and end 5 remove the three characters at offsets 2, 3 and 4.
Read<bool> TextCalls::delete_text(const ObjectRef& object, std::int32_t start, std::int32_t end,
                                  const drovik_core::Deadline& deadline) {
  return mutate(*connection_, object, kEditableText, "DeleteText",
                g_variant_new("(ii)", start, end), "(b)", deadline);
}

// Set returns nothing, so true means only that no error came back. An application may clamp or
// ignore the number, and reading current_value() afterwards is the way to learn what took effect.
// The number is boxed as a double inside the variant that Set expects.
Read<bool> ValueCalls::set_current_value(const ObjectRef& object, double value,
                                         const drovik_core::Deadline& deadline) {
  return mutate(*connection_, object, decode::kProperties, "Set",
                g_variant_new("(ssv)", decode::kValue, "CurrentValue", g_variant_new_double(value)),
                "()", deadline);
}

// There are no arguments, so nothing has to be released on the early returns of mutate().
Read<bool> ComponentCalls::grab_focus(const ObjectRef& object,
                                      const drovik_core::Deadline& deadline) {
  return mutate(*connection_, object, decode::kComponent, "GrabFocus", nullptr, "(b)", deadline);
}

// Called on the container, with the position among all its children and not among the selected
// ones.
Read<bool> SelectionCalls::select_child(const ObjectRef& object, std::int32_t index,
                                        const drovik_core::Deadline& deadline) {
  return mutate(*connection_, object, kSelection, "SelectChild", g_variant_new("(i)", index), "(b)",
                deadline);
}

// `type` is sent as given, without a range check; the boolean reply tells whether the application
// scrolled.
Read<bool> ComponentCalls::scroll_to(const ObjectRef& object, std::uint32_t type,
                                     const drovik_core::Deadline& deadline) {
  return mutate(*connection_, object, decode::kComponent, "ScrollTo", g_variant_new("(u)", type),
                "(b)", deadline);
}

Read<bool> TextCalls::set_caret_offset(const ObjectRef& object, std::int32_t offset,
                                       const drovik_core::Deadline& deadline) {
  return mutate(*connection_, object, decode::kText, "SetCaretOffset", g_variant_new("(i)", offset),
                "(b)", deadline);
}

// The leading 0 names the first selection. The call changes that selection and does not add one,
// so an application may answer false where selection_count() is 0.
Read<bool> TextCalls::set_selection(const ObjectRef& object, std::int32_t start, std::int32_t end,
                                    const drovik_core::Deadline& deadline) {
  return mutate(*connection_, object, decode::kText, "SetSelection",
                g_variant_new("(iii)", 0, start, end), "(b)", deadline);
}

}  // namespace drovik_macos::atspi
