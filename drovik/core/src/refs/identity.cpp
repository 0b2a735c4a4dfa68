// Identity verdicts and entry validation.
#include "drovik_core/refs/identity.hpp"

#include <charconv>
#include <cmath>

#include "drovik_core/tree/accname.hpp"
#include "drovik_core/tree/role.hpp"
#include "drovik_core/tree/roles.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_core {

namespace {

enum class Text : std::uint8_t { usable, absent, not_read };

Text state_of(const LocatorField<std::string>& f) {
  if (f.is_not_read()) return Text::not_read;
  if (f.is_absent() || is_blank(f.value())) return Text::absent;
  return Text::usable;
}

std::optional<double> finite_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Equal byte for byte, or both finite numbers of equal value.
bool same_text_or_number(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto x = finite_number(a);
  const auto y = finite_number(b);
  return x && y && *x == *y;
}

bool value_carrying(const RefEntry& entry) {
  return roles::is_value_carrying(role_from_token(entry.identity.role));
}

const std::string* non_blank(const std::optional<std::string>& s) {
  return s && !is_blank(*s) ? &*s : nullptr;
}

// A retained token, even a blank one, is identity: the element was saved with a platform
// object, and only that object can be it.
bool has_retained_token(const RefEntry& entry) {
  return entry.identity.retained_object.has_value();
}

bool has_identifier(const RefEntry& entry) {
  return entry.identity.identifier && !is_blank(entry.identity.identifier->text);
}

}  // namespace

std::optional<std::string> stable_name(const RefEntry& entry) {
  const std::string* name = non_blank(entry.identity.name);
  if (!name) return std::nullopt;
  if (value_carrying(entry)) {
    const std::string* value = non_blank(entry.identity.value);
    if (value && same_text_or_number(*value, *name)) return std::nullopt;
  }
  return *name;
}

std::optional<std::string> stable_value(const RefEntry& entry) {
  const std::string* value = non_blank(entry.identity.value);
  if (!value || value_carrying(entry)) return std::nullopt;
  return *value;
}

std::optional<std::string> stable_description(const RefEntry& entry) {
  if (const std::string* d = non_blank(entry.identity.description)) return *d;
  return std::nullopt;
}

bool has_stable_text_identity(const RefEntry& entry) {
  return stable_name(entry) || stable_value(entry) || stable_description(entry);
}

bool has_meaningful_identity(const RefEntry& entry) {
  return has_retained_token(entry) || has_identifier(entry) || has_stable_text_identity(entry);
}

IdentityVerdict stable_text_match(const RefEntry& entry, const LiveTexts& live) {
  using V = IdentityVerdict;
  const bool carrying = value_carrying(entry);
  // Live value state: always absent for value-carrying roles.
  const Text raw_value = state_of(live.value);
  const Text value = carrying ? Text::absent : raw_value;
  // Live name state; for value-carrying roles a name that only repeats the value is absent
  // and an unread value makes the name unread.
  Text name = state_of(live.name);
  if (carrying) {
    if (raw_value == Text::not_read) {
      name = Text::not_read;
    } else if (raw_value == Text::usable && name == Text::usable &&
               same_text_or_number(live.value.value(), live.name.value())) {
      name = Text::absent;
    }
  }
  const Text description = state_of(live.description);
  const auto equal = [](const LocatorField<std::string>& f, const std::string& s) {
    return f.value() == s ? V::match : V::mismatch;
  };
  // Compares a saved text with the live name, used when the primary live field is absent.
  const auto against_name = [&](const std::string& saved) {
    switch (name) {
      case Text::usable:
        return equal(live.name, saved);
      case Text::not_read:
        return V::undecided;
      case Text::absent:
        return V::mismatch;
    }
    return V::undecided;
  };
  if (const auto n = stable_name(entry)) {
    switch (name) {
      case Text::usable:
        return equal(live.name, *n);
      case Text::not_read:
        return V::undecided;
      case Text::absent:
        switch (value) {
          case Text::usable:
            return equal(live.value, *n);
          case Text::absent:
            return V::mismatch;
          case Text::not_read:
            return V::undecided;
        }
    }
    return V::undecided;
  }
  if (const auto v = stable_value(entry)) {
    switch (value) {
      case Text::not_read:
        return V::undecided;
      case Text::usable:
        return equal(live.value, *v);
      case Text::absent:
        return against_name(*v);
    }
    return V::undecided;
  }
  if (const auto d = stable_description(entry)) {
    switch (description) {
      case Text::not_read:
        return V::undecided;
      case Text::usable:
        return equal(live.description, *d);
      case Text::absent:
        return against_name(*d);
    }
    return V::undecided;
  }
  if (carrying || name == Text::not_read || value == Text::not_read ||
      description == Text::not_read)
    return V::undecided;
  if (name != Text::usable && value != Text::usable && description != Text::usable)
    return V::undecided;
  return V::mismatch;
}

IdentityVerdict identity_match(const RefEntry& entry, const LiveTexts& live,
                               const IdentifierEvidence& identifiers) {
  using V = IdentityVerdict;
  if (entry.identity.retained_object) {
    const std::string* token = non_blank(entry.identity.retained_object);
    const std::string* live_token = non_blank(identifiers.retained_object);
    if (!token || !live_token) return V::undecided;
    return *token == *live_token ? V::match : V::mismatch;
  }
  if (entry.identity.identifier) {
    const ElementIdentifier& id = *entry.identity.identifier;
    if (is_blank(id.text)) return V::undecided;
    for (const ElementIdentifier& live_id : identifiers.values)
      if (live_id.kind == id.kind && live_id.text == id.text) return V::match;
    return identifiers.exhaustive ? V::mismatch : V::undecided;
  }
  return stable_text_match(entry, live);
}

Result<void> validate_ref_entry(const RefEntry& e) {
  const auto fail = [](const char* message) {
    return std::unexpected(AdapterError(ErrorCode::invalid_args, message)
                               .with_delivery(DeliveryDisposition::not_delivered));
  };
  constexpr std::size_t kField = 65'536;
  if (e.pid == 0 || !e.process_instance || e.process_instance->empty())
    return fail("RefEntry requires a positive pid and process instance");
  if (!role_is_canonical(e.identity.role) || role_from_token(e.identity.role) == Role::unknown)
    return fail("RefEntry contains an invalid role");
  for (const auto* text :
       {&e.identity.name, &e.identity.value, &e.identity.description, &e.source.app,
        &e.source.window_id, &e.source.window_title, &e.process_instance})
    if (*text && (*text)->size() > kField)
      return fail("RefEntry string evidence exceeds the field limit");
  if (const auto& id = e.identity.identifier) {
    if (is_blank(id->text) || id->text.size() > kField || id->kind == IdentifierKind::untyped)
      return fail("RefEntry contains invalid typed identifier evidence");
  }
  if (e.scope.path.size() > 256) return fail("RefEntry path is too deep");
  if (e.bounds) {
    auto valid = e.bounds->validate();
    if (!valid) return std::unexpected(valid.error());
    if (!e.bounds_hash || *e.bounds_hash != e.bounds->bounds_hash())
      return fail("RefEntry bounds hash does not match its geometry");
  }
  const auto over = [](const std::vector<std::string>& list) {
    if (list.size() > 256) return true;
    for (const auto& s : list)
      if (s.size() > 256) return true;
    return false;
  };
  if (over(e.capabilities.states) || over(e.capabilities.actions))
    return fail("RefEntry state or action evidence exceeds its limit");
  return {};
}

AdapterError identity_unknown_error(const RefEntry& entry) {
  return errors::timeout(
             "Strict resolution could not determine candidate identity from the live "
             "accessibility evidence")
      .with_suggestion(
          "Retry after the target application finishes updating its accessibility "
          "tree")
      .with_details(json::Value{{"kind", "resolution_identity_unknown"},
                                {"role", entry.identity.role},
                                {"complete", false},
                                {"retryable", true}})
      .with_delivery(DeliveryDisposition::not_delivered);
}

AdapterError mark_deadline_elapsed(AdapterError error) {
  json::Value details;
  if (const json::Value* d = error.details()) {
    if (d->is_object()) {
      details = *d;
      details["deadline_elapsed"] = true;
    } else {
      details = json::Value{{"evidence", *d}, {"deadline_elapsed", true}};
    }
  } else {
    details = json::Value{{"deadline_elapsed", true}};
  }
  error = std::move(error).with_details(std::move(details));
  return error;
}

Result<std::vector<std::string>> known_actions(const LocatorField<std::vector<std::string>>& f) {
  if (f.has_value()) return f.value();
  if (f.is_absent()) return std::vector<std::string>{};
  return std::unexpected(incomplete_live_evidence());
}

AdapterError incomplete_live_evidence() {
  return AdapterError(ErrorCode::app_unresponsive, "Live element evidence was incomplete")
      .with_details(
          json::Value{{"kind", "live_element_evidence"}, {"complete", false}, {"retryable", true}});
}

}  // namespace drovik_core
