// The AT-SPI client: one connection to the accessibility bus and the reads the engine makes
// of other applications' accessible objects, each one call with its own timeout (the read
// slice of the deadline, see ipc.hpp). Every read answers a Read<T>: the classified outcome
// and, when it is ok, the decoded value. A read whose deadline was used up before the call
// makes no call and answers cannot_complete with `deadline_exhausted` set; a read of no object
// (a null reference) makes none either and answers invalid_element, whatever the deadline.
//
//   applications       the registry's children: one root object per application
//   pid_of             the process behind a unique bus name (the bus daemon's
//                      GetConnectionUnixProcessID)
//   role, states, properties (Name, Description, ChildCount, AccessibleId, Attributes,
//   Parent in one GetAll), name, description, children, child_at, interfaces, extents (screen
//   coordinates), action_names, text (at most `max_chars` characters), current_value,
//   accessible_at_point (screen coordinates), index_in_parent, selection_count, selection,
//   caret_offset
//
// A single read of a text (name, description, the texts of properties) keeps at most
// kSingleTextBytes UTF-8 bytes of each: one over it answers over_bound and no text, never a
// text cut short, so that one object with a huge name cannot make a read copy megabytes.
//
// The tree reader (traversal.hpp) pipelines the same calls; these are for the single reads
// of resolution, surfaces, windows and live state. A Bus is used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovik_core/tree/geometry.hpp"
#include "drovik_core/wait/deadline.hpp"
#include "drovik_macos/atspi/ipc.hpp"
#include "drovik_macos/atspi/object_ref.hpp"
#include "drovik_macos/atspi/states.hpp"

namespace drovik_macos::atspi {

class Connection;

inline constexpr std::size_t kSingleTextBytes = 65'536;

template <class T>
struct Read {
  CallStatus status = CallStatus::failure;
  T value{};
  bool deadline_exhausted = false;
  bool ok() const { return status == CallStatus::ok; }
  template <class U>
  Read<U> as(U other) const {
    return Read<U>{status, std::move(other), deadline_exhausted};
  }
};

struct AccessibleProps {
  std::string name;
  std::string description;
  std::int32_t child_count = 0;
  ObjectRef parent;
  std::optional<std::string> accessible_id;
  // The object attributes (a{ss}), in the order they came.
  std::vector<std::pair<std::string, std::string>> attributes;

  const std::string* attribute(std::string_view key) const;
};

// The calls of an object's place in the tree (the Accessible interface): its parent, its
// children (the list whole, their count, one by index) and its index in its parent. A light
// handle over the bus's connection (Bus::tree()), valid while the Bus lives; the same rules as
// the Bus's own reads.
class TreeCalls {
 public:
  explicit TreeCalls(Connection& connection) : connection_(&connection) {}

  Read<ObjectRef> parent(const ObjectRef& object, const drovik_core::Deadline& deadline);
  Read<std::int32_t> child_count(const ObjectRef& object, const drovik_core::Deadline& deadline);
  Read<std::vector<ObjectRef>> children(const ObjectRef& object,
                                        const drovik_core::Deadline& deadline);
  // The child lists of several objects, asked together (at most 32 calls in flight, each
  // with its own read slice): one answer per object, in their order.
  std::vector<Read<std::vector<ObjectRef>>> children_each(const std::vector<ObjectRef>& objects,
                                                          const drovik_core::Deadline& deadline);
  Read<ObjectRef> child_at(const ObjectRef& object, std::int32_t index,
                           const drovik_core::Deadline& deadline);
  Read<std::int32_t> index_in_parent(const ObjectRef& object,
                                     const drovik_core::Deadline& deadline);

 private:
  Connection* connection_;
};

// The calls of the Text and EditableText interfaces: the text (at most `max_chars`
// characters), the selections and the caret, and the edits. A light handle over the bus's
// connection (Bus::text()), valid while the Bus lives; the same rules as the Bus's own reads.
class TextCalls {
 public:
  explicit TextCalls(Connection& connection) : connection_(&connection) {}

  Read<std::string> text(const ObjectRef& object, std::int32_t max_chars,
                         const drovik_core::Deadline& deadline);
  // Text interface: the number of selections, one selection's character offsets, the caret.
  Read<std::int32_t> selection_count(const ObjectRef& object,
                                     const drovik_core::Deadline& deadline);
  Read<std::pair<std::int32_t, std::int32_t>> selection(const ObjectRef& object, std::int32_t index,
                                                        const drovik_core::Deadline& deadline);
  Read<std::int32_t> caret_offset(const ObjectRef& object, const drovik_core::Deadline& deadline);
  Read<bool> set_text_contents(const ObjectRef& object, const std::string& text,
                               const drovik_core::Deadline& deadline);
  Read<bool> insert_text(const ObjectRef& object, std::int32_t position, const std::string& text,
                         const drovik_core::Deadline& deadline);
  Read<bool> delete_text(const ObjectRef& object, std::int32_t start, std::int32_t end,
                         const drovik_core::Deadline& deadline);
  Read<bool> set_caret_offset(const ObjectRef& object, std::int32_t offset,
                              const drovik_core::Deadline& deadline);
  Read<bool> set_selection(const ObjectRef& object, std::int32_t start, std::int32_t end,
                           const drovik_core::Deadline& deadline);

 private:
  Connection* connection_;
};

// The calls of the Value interface: the current value, its bounds and step, and setting it. A light
// handle over the bus's connection (Bus::value()), valid while the Bus lives; the same rules as the
// Bus's own reads.
class ValueCalls {
 public:
  explicit ValueCalls(Connection& connection) : connection_(&connection) {}

  Read<double> current_value(const ObjectRef& object, const drovik_core::Deadline& deadline);
  // Value interface: the bounds and the step of a value.
  Read<double> minimum_value(const ObjectRef& object, const drovik_core::Deadline& deadline);
  Read<double> maximum_value(const ObjectRef& object, const drovik_core::Deadline& deadline);
  Read<double> minimum_increment(const ObjectRef& object, const drovik_core::Deadline& deadline);
  Read<bool> set_current_value(const ObjectRef& object, double value,
                               const drovik_core::Deadline& deadline);

 private:
  Connection* connection_;
};

// The calls of the Selection interface: selecting a child. A light handle over the bus's connection
// (Bus::selection()), valid while the Bus lives; the same rules as the Bus's own reads.
class SelectionCalls {
 public:
  explicit SelectionCalls(Connection& connection) : connection_(&connection) {}

  Read<bool> select_child(const ObjectRef& object, std::int32_t index,
                          const drovik_core::Deadline& deadline);

 private:
  Connection* connection_;
};

// The calls of the Action interface: the action names, their key bindings (GTK:
// "<mnemonic>;<path>;<accelerator>"), and doing one. A light handle over the bus's connection
// (Bus::action()), valid while the Bus lives; the same rules as the Bus's own reads.
class ActionCalls {
 public:
  explicit ActionCalls(Connection& connection) : connection_(&connection) {}

  Read<std::vector<std::string>> action_names(const ObjectRef& object,
                                              const drovik_core::Deadline& deadline);
  Read<std::vector<std::pair<std::string, std::string>>> action_bindings(
      const ObjectRef& object, const drovik_core::Deadline& deadline);
  Read<bool> do_action(const ObjectRef& object, std::int32_t index,
                       const drovik_core::Deadline& deadline);

 private:
  Connection* connection_;
};

// The calls of the Component interface: the extents (screen coordinates), the accessible at
// a point, grabbing the focus, scrolling into view (ScrollTo with AT-SPI's scroll type; 4:
// anywhere, the least movement). A light handle over the bus's connection (Bus::component()),
// valid while the Bus lives; the same rules as the Bus's own reads.
class ComponentCalls {
 public:
  explicit ComponentCalls(Connection& connection) : connection_(&connection) {}

  Read<drovik_core::Rect> extents(const ObjectRef& object, const drovik_core::Deadline& deadline);
  Read<ObjectRef> accessible_at_point(const ObjectRef& object, std::int32_t x, std::int32_t y,
                                      const drovik_core::Deadline& deadline);
  Read<bool> grab_focus(const ObjectRef& object, const drovik_core::Deadline& deadline);
  Read<bool> scroll_to(const ObjectRef& object, std::uint32_t type,
                       const drovik_core::Deadline& deadline);

 private:
  Connection* connection_;
};

class Bus {
 public:
  static drovik_core::Result<std::shared_ptr<Bus>> connect(const drovik_core::Deadline& deadline);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  Read<std::vector<ObjectRef>> applications(const drovik_core::Deadline& deadline);
  Read<std::int32_t> pid_of(const std::string& bus_name, const drovik_core::Deadline& deadline);

  Read<std::uint32_t> role(const ObjectRef& object, const drovik_core::Deadline& deadline);
  // The role as the connection remembers it from an earlier read of the object (a toolkit
  // fixes an object's role when it makes it), else read and remembered. Not a probe of the
  // application: a remembered role is answered without a call.
  Read<std::uint32_t> known_role(const ObjectRef& object, const drovik_core::Deadline& deadline);
  Read<StateSet> states(const ObjectRef& object, const drovik_core::Deadline& deadline);
  Read<AccessibleProps> properties(const ObjectRef& object, const drovik_core::Deadline& deadline);
  Read<std::string> name(const ObjectRef& object, const drovik_core::Deadline& deadline);
  Read<std::string> description(const ObjectRef& object, const drovik_core::Deadline& deadline);
  Read<std::vector<std::string>> interfaces(const ObjectRef& object,
                                            const drovik_core::Deadline& deadline);

  // The calls of the object's other interfaces; mutations take the mutation slice of the
  // deadline (ipc.hpp) and answer the boolean the method answers (true for a property write
  // that was accepted).
  TreeCalls tree() { return TreeCalls(*connection_); }
  TextCalls text() { return TextCalls(*connection_); }
  ValueCalls value() { return ValueCalls(*connection_); }
  SelectionCalls selection() { return SelectionCalls(*connection_); }
  ActionCalls action() { return ActionCalls(*connection_); }
  ComponentCalls component() { return ComponentCalls(*connection_); }

  Connection& connection() { return *connection_; }

 private:
  explicit Bus(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace drovik_macos::atspi
