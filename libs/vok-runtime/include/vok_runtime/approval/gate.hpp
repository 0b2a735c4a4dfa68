// ApprovalGate: decides whether one tool call that needs approval may run. It answers from
// what it remembers when it can (session grants, held for the gate's life, and lasting
// grants, kept as records of kind "approval_grant" in the record store for the current
// project) and asks its Approver otherwise, remembering the answer as the answer says.
// One gate serves one conversation or one orchestrator; the turn loop asks it for every
// call that needs approval. The gate never computes grant classes: every request carries
// its class, and grants are stored and looked up by that text, compared byte for byte.
//
// A lasting grant is the record (kind "approval_grant", id "<scope>/<class>", scope the
// project id) holding the LastingGrant object; a second allow_always of the class replaces it.
//
// Thread safety: every operation may be called from any thread. Two plain locks guard the
// state, each held for one in-memory step or one store call: the session lock around the
// session grants, the lasting lock around the lasting store (so one gate's lasting-grant
// store calls are serialised). When both are held the lasting lock is taken first. No lock
// is held while the approver is asked, so other calls can be checked meanwhile; two
// concurrent checks of one class may both ask, and each answer is remembered.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/approval/approver.hpp"
#include "vok_runtime/approval/decision.hpp"
#include "vok_runtime/approval/lasting_grant.hpp"
#include "vok_runtime/approval/request.hpp"

namespace vok_store {
class Store;
}

namespace vok_runtime::approval {

// The record kind of lasting grants.
inline constexpr std::string_view kGrantRecordKind = "approval_grant";

class ApprovalGate {
 public:
  // A gate that asks `approver` (not null), with no session grants and no lasting store.
  explicit ApprovalGate(std::shared_ptr<Approver> approver);
  ApprovalGate(const ApprovalGate&) = delete;
  ApprovalGate& operator=(const ApprovalGate&) = delete;

  // Decides `request`:
  //  - ask_each_time: the approver is asked whatever is granted; its deny is deny, any
  //    other answer allow_once; nothing is remembered;
  //  - a session grant of the class: allow_session, without asking;
  //  - a lasting grant of the class: allow_always, without asking;
  //  - otherwise the approver's answer, remembered (see remember) and returned unchanged.
  // None when `cancel` fired before the approver answered (or while it did): the turn that
  // asked is gone, and nothing is remembered.
  std::optional<ApprovalDecision> check(const ApprovalRequest& request,
                                        const vok_os::sync::CancelToken& cancel);

  // Whether a session grant or a lasting grant covers the class.
  bool is_granted(std::string_view grant_class) const;
  // Forgets every session grant.
  void revoke_all();
  // Forgets the session grant of that class; false when there was none (a lasting grant of
  // the class stays).
  bool revoke(std::string_view grant_class);
  // Whether the current project has a lasting grant of the class: a record that exists
  // counts whatever its JSON holds; no lasting store, or a store failure, answers false.
  bool lasting_has(std::string_view grant_class) const;
  // The session grants, ascending by bytes.
  std::vector<std::string> grants() const;
  // Sets the lasting store and its scope (the current project's id), replacing any earlier
  // pair; the session grants stay. A null store leaves the gate without a lasting store.
  void keep_in(std::shared_ptr<const vok_store::Store> store, std::string scope);
  // keep_in, only when the gate has no lasting store yet; true when it took this one.
  bool keep_in_unless_kept(std::shared_ptr<const vok_store::Store> store, std::string scope);
  // Keeps what `decision` grants for the request's class: allow_session a session grant;
  // allow_always a lasting grant (a session grant when there is no lasting store; nothing,
  // with the warning "could not keep the grant for <class>: <error>", when the store
  // refuses); nothing for allow_once, deny, or a request to be asked each time.
  void remember(const ApprovalRequest& request, ApprovalDecision decision);

 private:
  struct Lasting {
    std::shared_ptr<const vok_store::Store> store;
    std::string scope;
  };

  bool session_has(std::string_view grant_class) const;
  void add_session_grant(const std::string& grant_class);

  const std::shared_ptr<Approver> approver_;
  mutable std::mutex session_mutex_;
  std::set<std::string, std::less<>> session_;
  mutable std::mutex lasting_mutex_;
  std::optional<Lasting> lasting_;
};

// The lasting grants of the scope (a project id), oldest write first. Records that do not
// read as a LastingGrant are left out; a store failure gives the empty list.
std::vector<LastingGrant> lasting_grants(const vok_store::Store& store, std::string_view scope);

// Deletes the lasting grant of the class in the scope: true when a record was deleted,
// false when there was none or the store failed.
bool remove_lasting_grant(const vok_store::Store& store, std::string_view scope,
                          std::string_view grant_class);

}  // namespace vok_runtime::approval
