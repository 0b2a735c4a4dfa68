// ComputersPort: the person's other computers as the host's methods reach them. The program
// implements it (its computers service: records, ssh setup and removal, pairing by address,
// tunnels) and hands it to the host in `HostSetup::computers`; without one the host answers
// every computers method as a runtime that adds no computers.
//
// What the host relies on of each slot:
// - `list`: one entry per kept computer, {"name", "target", "state", "linger", "busy",
//   "address"};
// - `hosts`: the hosts of the person's ssh configuration not kept yet;
// - `add`: starts setting up an ssh target in the background (its progress goes to `emit` as
//   "computer_setup" events) and answers at once; the target's parse error or "{target} is
//   being set up";
// - `add_address`: pairs by https address and code and answers the computer's name;
// - `remove`: uninstalls there (unless `here_only`) and forgets the computer here;
// - `terminal_for`: the terminal command a setup offered for that target, if any.
//
// Every slot may be called from many threads at once; the blocking ones take the caller's
// token.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/value_decl.hpp"
#include "vok_host/error.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_host {

// One host of the person's ssh configuration: its alias, the user and the host name it reaches.
struct ComputerHost {
  std::string name;
  std::string user;
  std::string hostname;
};

class ComputersPort {
 public:
  using Value = vok_core::json::Value;
  using Emit = std::function<void(Value)>;
  virtual ~ComputersPort() = default;

  virtual Value list() const = 0;
  virtual std::vector<ComputerHost> hosts(const vok_os::sync::CancelToken& cancel) const = 0;
  virtual Status add(std::string_view target, std::string token_name, Emit emit) = 0;
  virtual Result<std::string> add_address(std::string_view address, std::string_view code,
                                          const vok_os::sync::CancelToken& cancel) = 0;
  virtual Status remove(std::string_view name, bool delete_store, bool here_only,
                        const vok_os::sync::CancelToken& cancel) = 0;
  virtual std::optional<std::vector<std::string>> terminal_for(std::string_view target) const = 0;
};

}  // namespace vok_host
