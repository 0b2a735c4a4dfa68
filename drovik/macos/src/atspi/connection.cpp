/*
 * Opens the accessibility bus and carries D-Bus calls to applications over it, or over an
 * application's own peer-to-peer bus when one can be opened. After Connection::open, call blocks
 * for its reply, while call_async returns at once after routing and iterate later hands the answer
 * to the callback. Both choose the connection with route, cut the timeout again and turn a GError
 * into a CallStatus. The count in_flight_ rises in call_async and falls in the callbacks, and the
 * destructor waits for it to reach zero. Answers about direct buses, object facts and scrolling
 * are cached.
 */
#include "connection.hpp"

#include "decode.hpp"

#include <chrono>
#include <cstring>

#include "vok_core/json/value.hpp"

namespace drovik_macos::atspi {
namespace {

using drovik_core::AdapterError;
using drovik_core::ErrorCode;

constexpr const char* kA11yBusName = "org.a11y.Bus";
constexpr const char* kA11yBusPath = "/org/a11y/bus";

// Every bus failure in open ends here, marked as not retryable; the text that differs between them
// goes into the platform detail only.
AdapterError unavailable(std::string detail) {
  return AdapterError(ErrorCode::perm_denied, "Accessibility bus is unavailable")
      .with_suggestion("Start a session with the accessibility bus (at-spi2-core) and retry")
      .with_details(vok_core::json::Value{
          {"kind", "accessibility_bus_unavailable"}, {"complete", false}, {"retryable", false}})
      .with_platform_detail(std::move(detail));
}

// Opens a connection to `address` within `timeout_ms`: the handshake runs on GDBus's worker,
// cancelled when the time is up, its answer awaited on a context of its own (so that no other
// reply of this thread is dispatched meanwhile). Null when it did not open in time or at all.
GDBusConnection* open_within(const char* address, GDBusConnectionFlags flags, int timeout_ms,
                             GError** error) {
  // The callback writes into this stack object, so the function must not return before done is
  // set, not even after a timeout.
  struct Opening {
    GDBusConnection* connection = nullptr;
    GError* error = nullptr;
    bool done = false;
  } opening;
  GMainContext* context = g_main_context_new();
  // GIO delivers an asynchronous result to the context that was the thread's default when the
  // operation began, so the push has to come before the call below.
  g_main_context_push_thread_default(context);
  GCancellable* cancel = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address, flags, nullptr, cancel,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Opening*>(data);
        o->connection = g_dbus_connection_new_for_address_finish(result, &o->error);
        o->done = true;
      },
      &opening);
  // A negative timeout is raised to 0, which makes the timer due at the first iteration.
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::max(timeout_ms, 0)));
  g_source_set_callback(
      timer,
      [](gpointer c) {
        // The timer only asks for cancellation. The loop below still waits for the opening's own
        // callback, which then reports the cancelled error and sets done.
        g_cancellable_cancel(static_cast<GCancellable*>(c));
        return G_SOURCE_REMOVE;
      },
      cancel, nullptr);
  g_source_attach(timer, context);
  while (!opening.done) g_main_context_iteration(context, TRUE);
  // The timer holds a bare pointer to the cancellable, so it is destroyed before that reference is
  // dropped.
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancel);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (opening.error) {
    if (error)
      *error = opening.error;
    else
      g_error_free(opening.error);
  }
  return opening.connection;
}

// The timeout of a call cut again from its deadline's time left, just before it is made;
// false when none is left.
bool cut_again(CallSpec& spec) {
  // Without a deadline the timeout given in the spec stands as it is.
  if (!spec.deadline) return true;
  auto ms =
      spec.mutation_slice ? mutation_timeout_ms(*spec.deadline) : read_timeout_ms(*spec.deadline);
  if (!ms) return false;
  spec.timeout_ms = *ms;
  return true;
}

// The answer of a call that is not made: its arguments released, no time left.
Reply answer_unmade(CallSpec& spec) {
  // GDBus would have consumed the floating arguments. As no call is made, sinking them and
  // dropping that reference frees them here.
  if (spec.args) g_variant_unref(g_variant_ref_sink(spec.args));
  spec.args = nullptr;
  Reply r;
  r.status = CallStatus::cannot_complete;
  // Tells a call that was never sent from one that was sent and timed out, since both carry
  // cannot_complete.
  r.deadline_exhausted = true;
  return r;
}

}  // namespace

// Only reads the error; the caller still has to free it. A null error, or one from a domain not
// handled below, keeps the default status, failure.
Reply reply_from_error(GError* error) {
  Reply r;
  if (!error) return r;
  r.error_text = error->message ? error->message : "";
  // Remote errors are tested first because GDBus also maps well-known remote names into the
  // G_DBUS_ERROR domain, where the last branch would take them. Only this branch fills error_name,
  // and classified relies on an empty name to recognise a local error.
  if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    r.error_name = name ? name : "";
    g_free(name);
    r.status = classify_error_name(r.error_name);
  } else if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_TIMED_OUT:
      case G_IO_ERROR_CANCELLED:
        r.status = CallStatus::cannot_complete;
        break;
      // A closed connection reads as a refusing bus here; classified changes that to
      // invalid_element when the connection was an application's own.
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_BROKEN_PIPE:
        r.status = CallStatus::disabled;
        break;
      default:
        r.status = CallStatus::failure;
    }
  } else if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_NO_REPLY:
        r.status = CallStatus::cannot_complete;
        break;
      // The object, or the application that owned it, is no longer on the bus, so the reference is
      // dead rather than the call faulty.
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        r.status = CallStatus::invalid_element;
        break;
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      case G_DBUS_ERROR_UNKNOWN_PROPERTY:
      case G_DBUS_ERROR_NOT_SUPPORTED:
      case G_DBUS_ERROR_PROPERTY_READ_ONLY:
        r.status = CallStatus::unsupported;
        break;
      case G_DBUS_ERROR_INVALID_ARGS:
        r.status = CallStatus::invalid_argument;
        break;
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_DISCONNECTED:
        r.status = CallStatus::disabled;
        break;
      default:
        r.status = CallStatus::failure;
    }
  }
  return r;
}

drovik_core::Result<std::unique_ptr<Connection>> Connection::open(
    const drovik_core::Deadline& deadline) {
  GError* error = nullptr;
  // This is GDBus's shared session connection, so open only drops its reference and never closes
  // it.
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!session) {
    std::string detail = error ? error->message : "no session bus";
    g_clear_error(&error);
    return std::unexpected(unavailable("session bus: " + detail));
  }
  // The first call may start the accessibility bus: it has the whole deadline.
  auto ms = start_timeout_ms(deadline);
  if (!ms) {
    g_object_unref(session);
    return std::unexpected(ms.error());
  }
  GVariant* reply = g_dbus_connection_call_sync(session, kA11yBusName, kA11yBusPath, "org.a11y.Bus",
                                                "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, *ms, nullptr, &error);
  if (!reply) {
    std::string detail = error ? error->message : "no reply";
    g_clear_error(&error);
    g_object_unref(session);
    return std::unexpected(unavailable("org.a11y.Bus.GetAddress: " + detail));
  }
  const gchar* address = nullptr;
  // The "&s" format lends a pointer into the reply, so the address must be copied into address_
  // before the reply is released.
  g_variant_get(reply, "(&s)", &address);
  std::unique_ptr<Connection> c(new Connection());
  c->address_ = address ? address : "";
  g_variant_unref(reply);

  // Applications decide at start whether to expose their trees: switch the session's
  // accessibility on for those that start after this.
  bool switched_on = false;
  // Switching on is best effort: a failed or unanswered Get counts as off and leads to a Set, and
  // a failed Set does not stop the opening. Each step takes a fresh timeout from the deadline, and
  // is skipped when none is left.
  if (auto ms2 = read_timeout_ms(deadline)) {
    GVariant* enabled = g_dbus_connection_call_sync(
        session, kA11yBusName, kA11yBusPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, *ms2, nullptr, nullptr);
    bool on = false;
    if (enabled) {
      GVariant* inner = nullptr;
      g_variant_get(enabled, "(v)", &inner);
      if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN))
        on = g_variant_get_boolean(inner);
      if (inner) g_variant_unref(inner);
      g_variant_unref(enabled);
    }
    if (!on) {
      if (auto ms3 = read_timeout_ms(deadline)) {
        GVariant* set = g_dbus_connection_call_sync(
            session, kA11yBusName, kA11yBusPath, "org.freedesktop.DBus.Properties", "Set",
            g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
            nullptr, G_DBUS_CALL_FLAGS_NONE, *ms3, nullptr, nullptr);
        // Recorded only when the Set was answered without an error, so switched_enabled_on() does
        // not report a mere attempt.
        if (set) {
          switched_on = true;
          g_variant_unref(set);
        }
      }
    }
  }
  g_object_unref(session);

  auto connect_ms = start_timeout_ms(deadline);
  if (!connect_ms) return std::unexpected(connect_ms.error());
  // The message bus flag makes GDBus register with the bus daemon by its Hello call. The direct
  // connections opened in route go without it, as no daemon is at their other end.
  c->bus_ =
      open_within(c->address_.c_str(),
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  *connect_ms, &error);
  if (!c->bus_) {
    std::string detail = error ? error->message : "no connection";
    g_clear_error(&error);
    return std::unexpected(unavailable("accessibility bus " + c->address_ + ": " + detail));
  }
  // With exit-on-close set, GDBus would end the whole process when the bus closes the connection.
  g_dbus_connection_set_exit_on_close(c->bus_, FALSE);
  // Made only once the bus is open. When open returns earlier, the destructor finds a null context
  // and skips the wait for replies.
  c->context_ = g_main_context_new();
  c->switched_on_ = switched_on;
  return c;
}

// Waiting replies still run their callbacks in here, so whatever a callback refers to must outlive
// the connection.
Connection::~Connection() {
  // Replies still in flight are dispatched and dropped before the context goes.
  if (context_) {
    Scope scope(*this);
    while (in_flight_ > 0) iterate(true);
    // The scope's push holds its own reference to the context, so the pop at the end of this block
    // still finds it alive.
    g_main_context_unref(context_);
  }
  for (auto& [name, c] : direct_) {
    if (!c) continue;
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
  if (bus_) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
}

std::pair<GDBusConnection*, const char*> Connection::route(const std::string& bus_name,
                                                           int timeout_ms) {
  // Only application connections (unique names) have direct buses.
  if (bus_name.empty() || bus_name[0] != ':') return {bus_, bus_name.c_str()};
  // An application is asked for its bus once. A failure is stored as null, so later calls go
  // straight to the accessibility bus.
  auto it = direct_.find(bus_name);
  if (it == direct_.end()) {
    // One time limit covers both steps. With timeout_ms 1000 the address call may take up to 250
    // ms; if it takes 100, the opening gets about 900.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    GDBusConnection* direct = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, bus_name.c_str(), kRootPath, "org.a11y.atspi.Application", "GetApplicationBusAddress",
        nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, std::min(timeout_ms, 250),
        nullptr, nullptr);
    if (reply) {
      const gchar* address = nullptr;
      g_variant_get(reply, "(&s)", &address);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
      if (address && *address && left > 0) {
        direct = open_within(address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT,
                             static_cast<int>(left), nullptr);
        if (direct) g_dbus_connection_set_exit_on_close(direct, FALSE);
      }
      g_variant_unref(reply);
    }
    it = direct_.emplace(bus_name, direct).first;
  }
  // A null destination marks a direct connection, where no daemon needs a name to deliver to. A
  // direct bus that has closed stays in the map and its calls fall back to the accessibility bus.
  // The name returned in that case points into the caller's bus_name, which must outlive its use.
  if (it->second && !g_dbus_connection_is_closed(it->second)) return {it->second, nullptr};
  return {bus_, bus_name.c_str()};
}

namespace {

// A call to the registry's well-known name may start it: the accessibility bus starts the
// registry on its first call (its service file), as every accessibility client's first call
// does. Applications are reached by their unique names, which nothing can start.
GDBusCallFlags start_flags(const char* destination) {
  return destination != nullptr && destination[0] != ':' ? G_DBUS_CALL_FLAGS_NONE
                                                         : G_DBUS_CALL_FLAGS_NO_AUTO_START;
}

}  // namespace

namespace {

// An application's own peer-to-peer bus closes when the application ends: a call that finds
// it closed reached an object that is gone, not a bus that refuses (the accessibility bus
// closing is the refusal).
Reply classified(GError* error, bool direct) {
  Reply r = reply_from_error(error);
  // Needs both a direct connection and a local error. A refusal sent by the application itself has
  // an error name and stays disabled.
  if (direct && r.error_name.empty() && r.status == CallStatus::disabled)
    r.status = CallStatus::invalid_element;
  return r;
}

}  // namespace

Reply Connection::call(CallSpec spec) {
  GError* error = nullptr;
  const auto [connection, destination] = route(spec.object->bus, spec.timeout_ms);
  // Must come after route, which may have spent part of the deadline opening the application's
  // bus.
  if (!cut_again(spec)) return answer_unmade(spec);
  GVariant* v = g_dbus_connection_call_sync(
      connection, destination, spec.object->path.c_str(), spec.interface, spec.method, spec.args,
      spec.reply_type ? G_VARIANT_TYPE(spec.reply_type) : nullptr, start_flags(destination),
      spec.timeout_ms, nullptr, &error);
  if (!v) {
    Reply r = classified(error, destination == nullptr);
    g_clear_error(&error);
    return r;
  }
  Reply r;
  r.status = CallStatus::ok;
  // The finished call returns a full reference, so adopt takes it over without adding another.
  r.value = Variant::adopt(v);
  return r;
}

// Lives on the heap from call_async until finished or not_made, exactly one of which runs and
// takes it into a unique_ptr. The owner pointer stays valid because the destructor of Connection
// waits for every counted call.
struct AsyncCall {
  Connection* owner;
  std::function<void(Reply)> done;
  bool direct = false;

  static void finished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<AsyncCall> call(static_cast<AsyncCall*>(data));
    GError* error = nullptr;
    GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    Reply r;
    if (v) {
      r.status = CallStatus::ok;
      r.value = Variant::adopt(v);
    } else {
      r = classified(error, call->direct);
      g_clear_error(&error);
    }
    // Lowered before the callback runs, so done sees in_flight() without this call and can count
    // on that when it starts another.
    --call->owner->in_flight_;
    if (call->done) call->done(std::move(r));
  }

  // A call that was never made is answered as the others are, from iterate().
  static gboolean not_made(gpointer data) {
    std::unique_ptr<AsyncCall> call(static_cast<AsyncCall*>(data));
    Reply r;
    r.status = CallStatus::cannot_complete;
    r.deadline_exhausted = true;
    --call->owner->in_flight_;
    if (call->done) call->done(std::move(r));
    // The call object is freed on return, so the idle source must not fire a second time.
    return G_SOURCE_REMOVE;
  }
};

// The caller must hold a Scope: GDBus delivers the reply to the thread's default context, and
// iterate dispatches context_ alone. The object in the spec is needed only until this returns,
// since the message is built here.
void Connection::call_async(CallSpec spec, std::function<void(Reply)> done) {
  const auto [connection, destination] = route(spec.object->bus, spec.timeout_ms);
  auto* call = new AsyncCall{this, std::move(done), destination == nullptr};
  // Counted before the time check, because both ways out end in a callback that lowers the count.
  ++in_flight_;
  if (!cut_again(spec)) {
    // Called just to release the arguments; not_made builds the reply that is delivered.
    answer_unmade(spec);
    // Answering through an idle source keeps done from running inside call_async, so callers can
    // finish their own bookkeeping first.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, &AsyncCall::not_made, call, nullptr);
    g_source_attach(idle, context_);
    g_source_unref(idle);
    return;
  }
  g_dbus_connection_call(
      connection, destination, spec.object->path.c_str(), spec.interface, spec.method, spec.args,
      spec.reply_type ? G_VARIANT_TYPE(spec.reply_type) : nullptr, start_flags(destination),
      spec.timeout_ms, nullptr, &AsyncCall::finished, call);
}

// Blocking with nothing in flight may never return, as no event is due; check in_flight() first,
// as the destructor does.
void Connection::iterate(bool may_block) {
  g_main_context_iteration(context_, may_block);
}

// The pointer leads into the cache and is valid until the object is forgotten or facts_of empties
// the map. Either field may still be unset, as role and interfaces are stored separately.
const Connection::Facts* Connection::facts(const ObjectRef& object) const {
  const auto it = facts_.find(object);
  return it == facts_.end() ? nullptr : &it->second;
}

Connection::Facts& Connection::facts_of(const ObjectRef& object) {
  // Only a new object arriving at the full size of 262,144 empties the cache; an update to a known
  // one leaves it alone.
  if (facts_.size() >= kFactsLimit && facts_.find(object) == facts_.end()) facts_.clear();
  return facts_[object];
}

void Connection::remember_role(const ObjectRef& object, std::uint32_t role) {
  facts_of(object).role = role;
}

void Connection::remember_interfaces(const ObjectRef& object, const Interfaces& interfaces) {
  facts_of(object).interfaces = interfaces;
}

bool Connection::offers_scroll_to(const std::string& bus_name) {
  if (const auto it = scroll_to_.find(bus_name); it != scroll_to_.end()) return it->second;
  const ObjectRef root{bus_name, "/org/a11y/atspi/accessible/root"};
  const auto text = [&](const char* property) -> std::optional<std::string> {
    // No deadline is set, so each read keeps the default timeout of 250 ms.
    CallSpec spec;
    spec.object = &root;
    spec.interface = decode::kProperties;
    spec.method = "Get";
    spec.args = g_variant_new("(ss)", "org.a11y.atspi.Application", property);
    spec.reply_type = "(v)";
    Reply r = call(spec);
    if (!r.ok()) return std::nullopt;
    return decode::string_property(r.value);
  };
  const auto toolkit = text("ToolkitName");
  // An unanswered toolkit name is not stored, so the next question tries again. A failed Version
  // read is different: it yields false and that is kept.
  if (!toolkit) return false;
  std::string name = *toolkit;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes outside ASCII can have as plain char.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool offers = true;
  if (name == "gtk" || name == "gail") {
    const auto version = text("Version").value_or("");
    // The first character decides: "3.24" gives false, "4.10" gives true, and an empty version
    // gives false. Toolkits other than these two names keep true without a version read.
    offers = !version.empty() && version.front() >= '4' && version.front() <= '9';
  }
  scroll_to_.emplace(bus_name, offers);
  return offers;
}

}  // namespace drovik_macos::atspi
