#include "decode.hpp"

#include <charconv>
#include <cmath>

namespace drovik_macos::atspi::decode {
namespace {

// The reply's first value, a list, each of its items decoded by `item`.
template <class T, class Item>
std::vector<T> list_of(const Variant& reply, Item item) {
  Variant list = reply.child(0);
  const gsize n = g_variant_n_children(list.get());
  std::vector<T> out;
  out.reserve(n);
  for (gsize i = 0; i < n; ++i) {
    Variant v = list.child(i);
    out.push_back(item(v));
  }
  return out;
}

}  // namespace

ObjectRef object(GVariant* so) {
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  g_variant_get(so, "(&s&o)", &bus, &path);
  return ObjectRef{bus ? bus : "", path ? path : ""};
}

std::uint32_t role(const Variant& reply) {
  guint32 r = 0;
  g_variant_get(reply.get(), "(u)", &r);
  return r;
}

StateSet states(const Variant& reply) {
  Variant list = reply.child(0);
  const gsize n = g_variant_n_children(list.get());
  std::uint32_t words[2] = {0, 0};
  for (gsize i = 0; i < n && i < 2; ++i) {
    Variant w = list.child(i);
    words[i] = g_variant_get_uint32(w.get());
  }
  return StateSet::from_words(words[0], words[1]);
}

AccessibleProps properties(const Variant& reply) {
  AccessibleProps p;
  Variant dict = reply.child(0);
  GVariantIter iter;
  g_variant_iter_init(&iter, dict.get());
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    Variant v = Variant::adopt(value);
    const std::string_view k(key);
    if (k == "Name" && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)) {
      p.name = g_variant_get_string(v.get(), nullptr);
    } else if (k == "Description" && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)) {
      p.description = g_variant_get_string(v.get(), nullptr);
    } else if (k == "ChildCount" && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_INT32)) {
      p.child_count = g_variant_get_int32(v.get());
    } else if (k == "Parent" && g_variant_is_of_type(v.get(), G_VARIANT_TYPE("(so)"))) {
      p.parent = object(v.get());
    } else if (k == "AccessibleId" && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)) {
      p.accessible_id = g_variant_get_string(v.get(), nullptr);
    } else if (k == "Attributes" && g_variant_is_of_type(v.get(), G_VARIANT_TYPE("a{ss}"))) {
      GVariantIter ai;
      g_variant_iter_init(&ai, v.get());
      const gchar* ak = nullptr;
      const gchar* av = nullptr;
      while (g_variant_iter_next(&ai, "{&s&s}", &ak, &av)) p.attributes.emplace_back(ak, av);
    }
  }
  return p;
}

std::vector<ObjectRef> objects(const Variant& reply) {
  return list_of<ObjectRef>(reply, [](const Variant& so) { return object(so.get()); });
}

ObjectRef object_reply(const Variant& reply) {
  Variant so = reply.child(0);
  return object(so.get());
}

std::vector<std::string> strings(const Variant& reply) {
  return list_of<std::string>(
      reply, [](const Variant& s) { return std::string(g_variant_get_string(s.get(), nullptr)); });
}

drovik_core::Rect extents(const Variant& reply) {
  gint32 x = 0, y = 0, w = 0, h = 0;
  g_variant_get(reply.get(), "((iiii))", &x, &y, &w, &h);
  return drovik_core::Rect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(w),
                           static_cast<double>(h)};
}

std::optional<std::vector<std::string>> action_names(const Variant& reply) {
  Variant list = reply.child(0);
  if (g_variant_n_children(list.get()) > kMaxActionNames) return std::nullopt;
  return list_of<std::string>(reply, [](const Variant& entry) {
    Variant name = entry.child(0);
    return std::string(g_variant_get_string(name.get(), nullptr));
  });
}

std::vector<std::pair<std::string, std::string>> action_bindings(const Variant& reply) {
  return list_of<std::pair<std::string, std::string>>(reply, [](const Variant& entry) {
    Variant name = entry.child(0);
    Variant binding = entry.child(2);
    return std::pair<std::string, std::string>(g_variant_get_string(name.get(), nullptr),
                                               g_variant_get_string(binding.get(), nullptr));
  });
}

std::string text(const Variant& reply) {
  const gchar* s = nullptr;
  g_variant_get(reply.get(), "(&s)", &s);
  return s ? s : "";
}

std::optional<double> number_property(const Variant& reply) {
  Variant v = reply.child(0).unboxed();
  if (!v) return std::nullopt;
  if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_DOUBLE)) return g_variant_get_double(v.get());
  if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v.get());
  if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v.get());
  if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_INT64))
    return static_cast<double>(g_variant_get_int64(v.get()));
  return std::nullopt;
}

std::optional<std::string> string_property(const Variant& reply) {
  Variant v = reply.child(0).unboxed();
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string(g_variant_get_string(v.get(), nullptr));
}

std::optional<ObjectRef> object_property(const Variant& reply) {
  Variant v = reply.child(0).unboxed();
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE("(so)"))) return std::nullopt;
  return object(v.get());
}

std::optional<std::int32_t> int_property(const Variant& reply) {
  Variant v = reply.child(0).unboxed();
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
  return g_variant_get_int32(v.get());
}

std::string number_text(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
  // The shortest digits that read back as the same number, written without an exponent: the
  // largest double takes 309 digits, the smallest 1,075 characters after its "0.".
  char buf[1100];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf, end);
}

}  // namespace drovik_macos::atspi::decode
