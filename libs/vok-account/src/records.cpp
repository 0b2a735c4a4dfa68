// The account's records and their JSON (records.hpp).
#include "vok_account/records.hpp"

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"

namespace vok_account {

namespace json = vok_core::json;

namespace {

constexpr json::Policy kRecords{.accept_array_form = false};

// id, email and name must be present or the read fails; image and entitlements may be absent and
// then take their defaults.
constexpr auto kProfile = json::record<Profile>(
    "struct Profile", kRecords, json::field("id", &Profile::id),
    json::field("email", &Profile::email), json::field("name", &Profile::name),
    json::field("image", &Profile::image).or_default(),
    json::field("entitlements", &Profile::entitlements).or_default());

constexpr auto kSaved = json::record<Saved>("struct Saved", kRecords,
                                            json::field("refresh_token", &Saved::refresh_token),
                                            json::field("profile", &Saved::profile));

}  // namespace

// These stand in vok_account beside the record types, outside the unnamed namespace, because the
// codec finds its functions through the type.
VOK_JSON_CODEC_FROM(Profile, kProfile)
VOK_JSON_CODEC_FROM(Saved, kSaved)

json::Value status_json(const Status& status) {
  json::Value out = json::Value::object();
  // A missing profile is what marks the signed-out state; the object then has no "profile" member.
  if (!status.profile) {
    out["state"] = "signed_out";
    return out;
  }
  out["state"] = "signed_in";
  auto profile = json::to_value(*status.profile, json::InvalidUtf8::replace);
  // If the profile cannot be turned into JSON, the state stays signed_in and the member is null.
  out["profile"] = profile ? std::move(*profile) : json::Value(nullptr);
  return out;
}

// The text holds the refresh token in the clear, so it must be stored and handled as a secret.
// Invalid UTF-8 is replaced, so a broken name does not stop the record from being written.
std::string saved_text(const Saved& saved) {
  std::string out;
  json::StringSink sink(out);
  (void)json::write_to(sink, saved, json::InvalidUtf8::replace);
  return out;
}

// Drops the parse error: damaged text and a missing required field both come back as nullopt.
// read_profile keeps its error, which fetch_profile puts into its message.
std::optional<Saved> read_saved(std::string_view text) {
  auto saved = json::from_text<Saved>(text);
  if (!saved) return std::nullopt;
  return std::move(*saved);
}

vok_core::json::Result<Profile> read_profile(std::string_view text) {
  return json::from_text<Profile>(text);
}

}  // namespace vok_account
