// The accessibility bus connection (GDBus), private to the AT-SPI client: owned GLib values,
// one synchronous call with its own timeout, and asynchronous calls whose replies are
// dispatched on the calling thread by a private main context (the pipeline of the tree
// reader: many calls in flight, each with its own timeout, all answered on the engine's
// thread).
#pragma once

#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <unordered_map>

#include "drovik_core/response/adapter_error.hpp"
#include "drovik_macos/atspi/actions.hpp"
#include "drovik_macos/atspi/ipc.hpp"
#include "drovik_macos/atspi/object_ref.hpp"

namespace drovik_macos::atspi {

class Variant {
 public:
  Variant() = default;
  // Takes a full reference (sinks a floating one).
  explicit Variant(GVariant* v) : v_(v ? g_variant_ref_sink(v) : nullptr) {}
  Variant(Variant&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  Variant& operator=(Variant&& o) noexcept {
    if (this != &o) {
      reset();
      v_ = std::exchange(o.v_, nullptr);
    }
    return *this;
  }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { reset(); }
  GVariant* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }
  void reset() {
    if (v_) g_variant_unref(v_);
    v_ = nullptr;
  }
  // Child i of a tuple or container, as an owned value.
  Variant child(gsize i) const { return Variant::adopt(g_variant_get_child_value(v_, i)); }
  // The value inside a variant ("v").
  Variant unboxed() const { return Variant::adopt(g_variant_get_variant(v_)); }
  static Variant adopt(GVariant* v) {
    Variant r;
    r.v_ = v;
    return r;
  }

 private:
  GVariant* v_ = nullptr;
};

struct Reply {
  CallStatus status = CallStatus::failure;
  Variant value;  // the reply tuple, when ok
  std::string error_name;
  std::string error_text;
  // No time was left for the call once its application was reached: it was never made
  // (status cannot_complete).
  bool deadline_exhausted = false;
  bool ok() const { return status == CallStatus::ok; }
};

// Classifies a GError of a call (remote D-Bus errors by name, local ones by their code).
Reply reply_from_error(GError* error);

struct CallSpec {
  const ObjectRef* object = nullptr;
  const char* interface = nullptr;
  const char* method = nullptr;
  GVariant* args = nullptr;          // floating; consumed
  const char* reply_type = nullptr;  // e.g. "(u)"; null accepts any
  int timeout_ms = 250;
  // The deadline the timeout was cut from: reaching the application (opening its own bus, the
  // first time) spends of it, so the timeout is cut again from what is left just before the
  // call. `mutation_slice`: the mutation slice (or a long read's), else the read slice.
  const drovik_core::Deadline* deadline = nullptr;
  bool mutation_slice = false;
};

class Connection {
 public:
  // Connects to the accessibility bus: its address from org.a11y.Bus on the session bus,
  // then a private connection to it. Switches org.a11y.Status.IsEnabled on when it is off,
  // so that applications started afterwards expose their trees.
  static drovik_core::Result<std::unique_ptr<Connection>> open(
      const drovik_core::Deadline& deadline);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Reply call(CallSpec spec);
  // The reply is handed to `done` on this thread, from within iterate().
  void call_async(CallSpec spec, std::function<void(Reply)> done);
  // Waits for and dispatches the next event of the private context (a reply or a timeout).
  void iterate(bool may_block);
  std::size_t in_flight() const { return in_flight_; }

  // Makes the private context this thread's default while it lives (async replies arrive
  // there).
  class Scope {
   public:
    explicit Scope(Connection& c) : c_(c) { g_main_context_push_thread_default(c_.context_); }
    ~Scope() { g_main_context_pop_thread_default(c_.context_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Connection& c_;
  };

  bool switched_enabled_on() const { return switched_on_; }
  const std::string& address() const { return address_; }

  // What does not change in an object's life: its role and the interfaces it implements
  // (a toolkit fixes both when it makes the object; web engines replace an object whose
  // role changes). Read once per object and kept until the object is found gone, at most
  // kFactsLimit objects (then the cache starts again).
  struct Facts {
    std::optional<std::uint32_t> role;
    std::optional<Interfaces> interfaces;
  };
  static constexpr std::size_t kFactsLimit = 262'144;
  const Facts* facts(const ObjectRef& object) const;
  void remember_role(const ObjectRef& object, std::uint32_t role);
  void remember_interfaces(const ObjectRef& object, const Interfaces& interfaces);
  void forget(const ObjectRef& object) { facts_.erase(object); }
  // Whether the application on `bus_name` answers Component.ScrollTo: its toolkit
  // (Application.ToolkitName and Version, read once per application) is not GTK 3 or older,
  // which answers false for every widget. Unknown (the read failed) counts as not.
  bool offers_scroll_to(const std::string& bus_name);

 private:
  Connection() = default;
  // The connection that reaches `bus_name` and the destination to address there: the
  // application's own peer-to-peer bus when it offers one (at-spi2's
  // GetApplicationBusAddress: half the hops, and no bus daemon in between), else the
  // accessibility bus. Asking for the address and opening that bus take at most `timeout_ms`
  // together; a bus not open by then is not used for the application.
  std::pair<GDBusConnection*, const char*> route(const std::string& bus_name, int timeout_ms);
  GDBusConnection* bus_ = nullptr;
  // Per application bus name: its direct connection, or null when it has none.
  std::map<std::string, GDBusConnection*> direct_;
  std::unordered_map<ObjectRef, Facts, ObjectRefHash> facts_;
  std::map<std::string, bool> scroll_to_;
  Facts& facts_of(const ObjectRef& object);
  GMainContext* context_ = nullptr;
  std::size_t in_flight_ = 0;
  bool switched_on_ = false;
  std::string address_;
  friend struct AsyncCall;
};

}  // namespace drovik_macos::atspi
