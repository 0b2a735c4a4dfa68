// The orchestrator the window follows (orchestration.cpp), internal to the component: the
// current project's, whose events a forwarder thread sends into the feed
// (orchestration.hpp). Following another project stops the old forwarder first; the last one
// is joined when this goes, after the host's stop token fired.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "vok_host/feed.hpp"
#include "vok_interact/interaction/orchestrator.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_store/store.hpp"

namespace vok_host {

using vok_interact::interaction::SharedOrchestrator;
using CancelToken = vok_os::sync::CancelToken;

class Following {
 public:
  // The forwarders send into `feed` in the wording of `labelers`, with the cards of tasks'
  // calls read from `store`, and end when `stop` fires.
  Following(std::shared_ptr<Feed> feed, vok_interact::interaction::SharedLabelers labelers,
            std::shared_ptr<const vok_store::Store> store, const CancelToken& stop);
  // Forwards the events of `orchestrator` in place of the one followed before; none stops
  // following. The same project again changes nothing.
  void follow(SharedOrchestrator orchestrator);

 private:
  std::shared_ptr<Feed> feed_;
  vok_interact::interaction::SharedLabelers labelers_;
  std::shared_ptr<const vok_store::Store> store_;
  const CancelToken& stop_;
  std::mutex mutex_;  // guards what follows
  SharedOrchestrator followed_;
  CancelToken followed_stop_;
  std::jthread forwarder_;  // declared last: joined before the rest goes
};

}  // namespace vok_host
