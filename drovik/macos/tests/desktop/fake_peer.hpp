// An accessible application of the test's own on the accessibility bus: a few objects whose
// answers the test writes, a failed call included (a D-Bus error name for a method or a
// property), so that a case can show what the reader makes of an answer no toolkit gives on
// demand. Its calls are answered on GDBus's own worker thread by a message filter; anything
// not written (the application's own interface, an unknown method) is UnknownMethod.
#pragma once

#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "drovik_macos/atspi/object_ref.hpp"
#include "drovik_macos/atspi/states.hpp"

namespace drovik_test {

class FakePeer {
 public:
  struct Object {
    std::uint32_t role = 0;
    std::string name;  // the accessible Name
    std::string description;
    std::vector<drovik_macos::atspi::State> states;
    std::vector<std::string> children;  // paths of this peer's objects
    std::string parent;                 // a path of this peer's; empty: none
    std::vector<std::string> interfaces{"org.a11y.atspi.Accessible", "org.a11y.atspi.Component"};
    std::int32_t x = 10, y = 10, width = 80, height = 30;
    // The path GetAccessibleAtPoint answers for any point; empty: no object.
    std::string at_point;
    std::vector<std::string> actions;       // the Action interface's names
    std::vector<std::string> key_bindings;  // their key bindings, in the same order
    bool performs = true;                   // what DoAction answers
    // A method ("GetState") or property ("Parent") that fails, with the error's name.
    std::map<std::string, std::string> fails;
    // A method or property that fails (Failed) the first n times it is asked.
    std::map<std::string, int> fails_first;
    // A method or property that answers NoReply (no answer in time) the first n times it is
    // asked.
    std::map<std::string, int> times_out_first;
    // The method or property on whose first ask the object goes away: that call and every
    // later one answer UnknownObject.
    std::string goes_away_on;
    bool gone = false;
    // The child counts answered (ChildCount, alone or in GetAll), one per ask, the last one
    // repeating; empty: the number of children.
    std::vector<std::int32_t> counts;
    std::size_t counts_asked = 0;
    // Children asked by index (GetChildAtIndex) that fail (Failed) the first n times.
    std::map<std::int32_t, int> index_failures;
    // Run when a method or property is asked, before it is answered (on the peer's thread):
    // what happens while the caller waits for the answer.
    std::map<std::string, std::function<void()>> while_asked;
    // The Text interface's answers: the text, the selections' (start, end) offsets, the caret.
    std::string text;
    std::vector<std::pair<std::int32_t, std::int32_t>> selections;
    std::int32_t caret = 0;
  };

  // Connects to the accessibility bus of the session and answers for `objects` (by path).
  static std::unique_ptr<FakePeer> start(std::map<std::string, Object> objects) {
    auto peer = std::unique_ptr<FakePeer>(new FakePeer());
    peer->objects_ = std::move(objects);
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!session) return nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(session);
    if (!reply) return nullptr;
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    peer->connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_variant_unref(reply);
    if (!peer->connection_) return nullptr;
    g_dbus_connection_set_exit_on_close(peer->connection_, FALSE);
    peer->filter_ =
        g_dbus_connection_add_filter(peer->connection_, &FakePeer::filter, peer.get(), nullptr);
    return peer;
  }

  ~FakePeer() {
    if (!connection_) return;
    g_dbus_connection_remove_filter(connection_, filter_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // Makes the peer an application of the registry, as a toolkit does when it starts: its
  // object at kRoot (which the test writes) becomes the application's root, listed among the
  // registry's children with this process as its owner, until the peer ends.
  static constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";
  bool embed() {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.a11y.atspi.Registry", kRoot, "org.a11y.atspi.Socket", "Embed",
        g_variant_new("((so))", g_dbus_connection_get_unique_name(connection_), kRoot),
        G_VARIANT_TYPE("((so))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }

  drovik_macos::atspi::ObjectRef ref(const std::string& path) const {
    return {g_dbus_connection_get_unique_name(connection_), path};
  }

  // Changes an object's answers from now on.
  template <class F>
  void change(const std::string& path, F edit) {
    std::lock_guard lock(mutex_);
    edit(objects_.at(path));
  }

  // The address the peer answers for its own peer-to-peer bus (the application interface's
  // GetApplicationBusAddress, asked of any of its objects); empty: it offers none.
  void offer_application_bus(std::string address) {
    std::lock_guard lock(mutex_);
    application_bus_ = std::move(address);
  }

  // How many times an object was asked a method (or, for Get, a property).
  int asked(const std::string& path, const std::string& what) {
    std::lock_guard lock(mutex_);
    return asked_[{path, what}];
  }

 private:
  FakePeer() = default;

  static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                              gpointer self) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    GDBusMessage* answer = static_cast<FakePeer*>(self)->answer(message);
    g_dbus_connection_send_message(connection, answer, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    g_object_unref(answer);
    g_object_unref(message);
    return nullptr;
  }

  GVariant* object_ref(const std::string& path) const {
    if (path.empty()) return g_variant_new("(so)", "", "/org/a11y/atspi/null");
    return g_variant_new("(so)", g_dbus_connection_get_unique_name(connection_), path.c_str());
  }

  GVariant* property(Object& o, const std::string& name) const {
    if (name == "Name") return g_variant_new_string(o.name.c_str());
    if (name == "Description") return g_variant_new_string(o.description.c_str());
    if (name == "CaretOffset") return g_variant_new_int32(o.caret);
    if (name == "ChildCount" && !o.counts.empty())
      return g_variant_new_int32(o.counts[std::min(o.counts_asked++, o.counts.size() - 1)]);
    if (name == "ChildCount")
      return g_variant_new_int32(static_cast<std::int32_t>(o.children.size()));
    if (name == "Parent") return object_ref(o.parent);
    return nullptr;
  }

  GDBusMessage* answer(GDBusMessage* call) {
    std::lock_guard lock(mutex_);
    const std::string path = g_dbus_message_get_path(call);
    const std::string member = g_dbus_message_get_member(call);
    const auto fail = [&](const std::string& error) {
      return g_dbus_message_new_method_error_literal(call, error.c_str(), "refused by the test");
    };
    if (member == "GetApplicationBusAddress" && !application_bus_.empty()) {
      GDBusMessage* out = g_dbus_message_new_method_reply(call);
      g_dbus_message_set_body(out, g_variant_new("(s)", application_bus_.c_str()));
      return out;
    }
    const auto it = objects_.find(path);
    if (it == objects_.end()) return fail("org.freedesktop.DBus.Error.UnknownMethod");
    Object& o = it->second;
    GVariant* body = g_dbus_message_get_body(call);
    std::string asked = member;  // the property for Get
    if (member == "Get" && body) {
      const gchar* name = nullptr;
      g_variant_get(body, "(&s&s)", nullptr, &name);
      asked = name;
    }
    ++asked_[{path, asked}];
    if (const auto w = o.while_asked.find(asked); w != o.while_asked.end()) w->second();
    if (!o.goes_away_on.empty() && asked == o.goes_away_on) o.gone = true;
    if (o.gone) return fail("org.freedesktop.DBus.Error.UnknownObject");
    if (const auto f = o.fails.find(asked); f != o.fails.end()) return fail(f->second);
    if (auto f = o.fails_first.find(asked); f != o.fails_first.end() && f->second > 0) {
      --f->second;
      return fail("org.freedesktop.DBus.Error.Failed");
    }
    if (auto f = o.times_out_first.find(asked); f != o.times_out_first.end() && f->second > 0) {
      --f->second;
      return fail("org.freedesktop.DBus.Error.NoReply");
    }
    GVariant* reply = nullptr;
    if (member == "GetRole") {
      reply = g_variant_new("(u)", o.role);
    } else if (member == "GetState") {
      std::uint32_t words[2] = {0, 0};
      for (const auto s : o.states) {
        const auto bit = static_cast<unsigned>(s);
        words[bit / 32] |= 1u << (bit % 32);
      }
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("au"));
      g_variant_builder_add(&b, "u", words[0]);
      g_variant_builder_add(&b, "u", words[1]);
      reply = g_variant_new("(au)", &b);
    } else if (member == "GetInterfaces") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& i : o.interfaces) g_variant_builder_add(&b, "s", i.c_str());
      reply = g_variant_new("(as)", &b);
    } else if (member == "GetChildren") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(so)"));
      for (const auto& c : o.children) g_variant_builder_add_value(&b, object_ref(c));
      reply = g_variant_new("(a(so))", &b);
    } else if (member == "GetChildAtIndex" && body) {
      std::int32_t index = -1;
      g_variant_get(body, "(i)", &index);
      if (auto f = o.index_failures.find(index); f != o.index_failures.end() && f->second > 0) {
        --f->second;
        return fail("org.freedesktop.DBus.Error.Failed");
      }
      const bool within = index >= 0 && static_cast<std::size_t>(index) < o.children.size();
      reply = g_variant_new("(@(so))", object_ref(within ? o.children[index] : std::string()));
    } else if (member == "GetNSelections") {
      reply = g_variant_new("(i)", static_cast<std::int32_t>(o.selections.size()));
    } else if (member == "GetSelection" && body) {
      std::int32_t index = -1;
      g_variant_get(body, "(i)", &index);
      if (index >= 0 && static_cast<std::size_t>(index) < o.selections.size())
        reply = g_variant_new("(ii)", o.selections[index].first, o.selections[index].second);
    } else if (member == "GetText" && body) {
      std::int32_t start = 0, end = 0;
      g_variant_get(body, "(ii)", &start, &end);
      // ASCII texts only: characters are bytes; a negative end is the text's end.
      const auto size = static_cast<std::int32_t>(o.text.size());
      const std::int32_t to = end < 0 ? size : std::min(end, size);
      const std::int32_t from = std::clamp(start, 0, to);
      reply = g_variant_new("(s)", o.text.substr(from, to - from).c_str());
    } else if (member == "GetExtents") {
      reply = g_variant_new("((iiii))", o.x, o.y, o.width, o.height);
    } else if (member == "GetAccessibleAtPoint") {
      reply = g_variant_new("(@(so))", object_ref(o.at_point));
    } else if (member == "DoAction") {
      reply = g_variant_new("(b)", o.performs ? TRUE : FALSE);
    } else if (member == "ScrollTo") {
      reply = g_variant_new("(b)", TRUE);
    } else if (member == "GetActions") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(sss)"));
      for (std::size_t i = 0; i < o.actions.size(); ++i)
        g_variant_builder_add(&b, "(sss)", o.actions[i].c_str(), "",
                              i < o.key_bindings.size() ? o.key_bindings[i].c_str() : "");
      reply = g_variant_new("(a(sss))", &b);
    } else if (member == "Get") {
      if (GVariant* v = property(o, asked)) reply = g_variant_new("(v)", v);
    } else if (member == "GetAll") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
      for (const char* name : {"Name", "Description", "ChildCount", "Parent"})
        if (!o.fails.contains(name)) g_variant_builder_add(&b, "{sv}", name, property(o, name));
      reply = g_variant_new("(a{sv})", &b);
    }
    if (!reply) return fail("org.freedesktop.DBus.Error.UnknownMethod");
    GDBusMessage* out = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_body(out, reply);
    return out;
  }

  std::mutex mutex_;
  std::map<std::string, Object> objects_;
  std::map<std::pair<std::string, std::string>, int> asked_;
  std::string application_bus_;
  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
};

}  // namespace drovik_test
