// The desktop window's product account: the account client of this computer, and the six
// window handlers through which the page shows it, signs in through the person's browser,
// cancels a sign-in, opens the account page, shows the phone pairing code and signs out.
//
//   "reduzuv.account"           {"check": true} checks the account with the service (once a
//                               launch), {"mobile": true} connects mobile continuity; the view
//   "reduzuv.account_sign_in"   starts a browser sign-in; the view with "waiting" true, and
//                               "reduzuv:account" (the view with "error") when it ends
//   "reduzuv.account_cancel"    aborts a sign-in under way (no event); the view
//   "reduzuv.phone_qr"          {"svg", "expiresAt"} of a pairing code, or null
//   "reduzuv.manage_account"    opens "<account origin>/account"; {}
//   "reduzuv.account_sign_out"  mobile continuity and the cloud first, then the account;
//                               "reduzuv:cloud" {"error": null}; the view
//
// The view is the account status ("state", "profile") followed by "waiting", "soon" (always
// false) and "mobileError" (the presence's last error, or null). The page never sees a token.
//
// One pending sign-in at a time: a second one aborts the first (its listener closes and it
// sends no event). The slot is guarded by a mutex held only to swap or read the handle. The
// completion, the cloud key connection and the account change tasks run detached on threads
// of their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vok_account/account.hpp"
#include "vok_desktop/error.hpp"
#include "vok_desktop/feature_sink.hpp"
#include "vok_host/feed.hpp"
#include "vok_host/handlers.hpp"

namespace vok_cloud {
class Cloud;
}  // namespace vok_cloud
namespace vok_mobile {
class Presence;
}  // namespace vok_mobile

namespace vok_desktop::account {

// What the account asks of the cloud service: this computer's key for the hosted models, and
// giving it all up. The cloud service implements it.
class CloudKeys {
 public:
  virtual ~CloudKeys() = default;
  // Checks the saved key with the cloud API or makes one, and offers the hosted models; the
  // account error NotSignedIn when the account is not signed in, else the failure's text.
  virtual vok_core::Expected<void, vok_account::AccountError> connect(
      const vok_os::sync::CancelToken& cancel) = 0;
  // Sign-out: stops a copy to the cloud, revokes this computer's cloud runtime token and key,
  // deletes both saved items and removes the hosted models. Never fails.
  virtual void disconnect(const vok_os::sync::CancelToken& cancel) = 0;
  // Signed out found: both saved items deleted and the hosted models removed (failures
  // ignored), nothing revoked.
  virtual void forget() = 0;
};

// The cloud service's keys as the account's port: `Cloud::connect` (a failure while the
// account is found signed out is NotSignedIn, any other the account error Service with its
// text), `Cloud::disconnect` and `Cloud::forget`.
std::shared_ptr<CloudKeys> cloud_keys(std::shared_ptr<vok_cloud::Cloud> cloud);

// The product account of this computer: the service of the environment for the client id
// "vok-desktop" over `secrets`, with the computer's name (`vok_cloud::system_computer_name`
// in the composition) for naming it at the service. One handle serves the window handlers,
// the cloud and mobile continuity, so that all see one sign-in.
vok_account::Account account(std::shared_ptr<vok_connect::secrets::Secrets> secrets,
                             std::optional<std::string> computer_name,
                             const vok_os::env::Vars& env = vok_os::env::Vars::process());

// The account view (see above).
vok_core::json::Value view(const vok_account::Status& status, bool waiting,
                           const vok_mobile::Presence* presence);

// Opens an address in the person's browser; false when it could not.
using Browser = std::function<bool(std::string_view url)>;

struct Parts {
  vok_account::Account account;
  std::shared_ptr<CloudKeys> cloud;                // required
  std::shared_ptr<vok_mobile::Presence> presence;  // none: no mobile continuity
  Browser browser;                                 // the system's opener by default
  // How long a browser sign-in may wait for the person.
  std::chrono::nanoseconds sign_in_limit = std::chrono::seconds(900);
};

// Runs the cloud key connection in the background and emits "reduzuv:cloud" {"error"} when
// it ends (a signed-out account forgets the cloud's items and counts as no error).
void connect(std::shared_ptr<CloudKeys> cloud, vok_host::Emitter emitter);

// What the handlers answer, for the page's wire types, and the phone's pairing code, a record
// of the mobile layer's that "reduzuv.phone_qr" answers.
std::span<const vok_host::HandlerDeclaration> declared();
std::span<const vok_host::rows::PageRecord> page_records();

// Registers the six handlers (and, with a presence, an account change callback that keeps
// mobile continuity with the account).
void handlers(FeatureSink& sink, Parts parts);

}  // namespace vok_desktop::account
