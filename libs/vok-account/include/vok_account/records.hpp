// The account's records: the signed-in person (`Profile`), the status the window shows
// (`Status`) and the record kept in the secret store (`Saved`).
//
//   Profile  {"id","email","name","image","entitlements"} in this order; "image" null when
//            none, "entitlements" always an array; reading needs "id", "email" and "name",
//            ignores other keys and refuses a key given twice
//   Status   {"state":"signed_out"} or {"state":"signed_in","profile":{…}}
//   Saved    {"refresh_token","profile"}, written compactly as the secret item's value
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_core/result.hpp"

namespace vok_account {

struct Profile {
  std::string id{};  // the account subject
  std::string email{};
  std::string name{};
  std::optional<std::string> image{};
  std::vector<std::string> entitlements{};

  friend bool operator==(const Profile&, const Profile&) = default;
};
VOK_JSON_CODEC(Profile);

struct Saved {
  std::string refresh_token{};
  Profile profile{};

  friend bool operator==(const Saved&, const Saved&) = default;
};
VOK_JSON_CODEC(Saved);

// Signed in exactly when a profile is held.
struct Status {
  std::optional<Profile> profile{};

  bool signed_in() const { return profile.has_value(); }
  friend bool operator==(const Status&, const Status&) = default;
};

vok_core::json::Value status_json(const Status& status);
std::string saved_text(const Saved& saved);
// The record of a secret item's text; none when it does not read as one.
std::optional<Saved> read_saved(std::string_view text);
// A profile of JSON text; the reader's error when it is not one.
vok_core::json::Result<Profile> read_profile(std::string_view text);

}  // namespace vok_account
