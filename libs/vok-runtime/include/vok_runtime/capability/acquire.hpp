// Capability acquisition: when an agent lacks a tool its task needs (the computer is off, a
// service is not connected, a program is not installed, an action is not allowed to it),
// the model names the need and the turn loop asks an acquisition provider to describe it
// (find), to say what meeting it would allow and ask (propose), and to meet it (acquire),
// possibly after the person agreed. Each provider knows one family of needs; Sources puts
// several together, asking the first one that knows a need.
//
// Asynchronous operations are blocking calls that take the caller's CancelToken; a provider
// may answer early when it fires, and the caller then ignores the answer.
//
// Thread safety: providers are shared and may be asked from several turns at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_os/sync/cancel.hpp"

namespace vok_tools {
class Adapter;
}

namespace vok_runtime::acquire {

// The outcome of an acquisition. The turn loop adds `tools` to the turn's registry, offers
// the actions named in `load` from its next step, and shows `message` to the model.
struct AcquisitionResult {
  // For the model: what happened and what to do next.
  std::string message;
  // The tools the acquisition made available to the turn.
  std::vector<std::shared_ptr<vok_tools::Adapter>> tools;
  // Whether the need was met.
  bool acquired = false;
  // Actions of a tool the turn's registry holds already, which the acquisition made usable:
  // the turn offers them from its next step (a tool's actions are offered only once loaded).
  std::vector<std::string> load{};

  // The same result with `tools` replaced by `replacement` (the previous list is released).
  AcquisitionResult with_tools(std::vector<std::shared_ptr<vok_tools::Adapter>> replacement) &&;
};

// Operations in slot order. "need" is the text by which the model names what it needs
// ("computer"). No operation fails: refusals and unknown needs are answered as texts or as a
// result with `acquired` false.
class AcquisitionProvider {
 public:
  virtual ~AcquisitionProvider() = default;

  // 1. For the model: what the need is and how it can be obtained (or that it is there).
  virtual std::string find(std::string_view need, const vok_os::sync::CancelToken& cancel) = 0;
  // 2. For the model: what obtaining it would allow and what the person will be asked.
  virtual std::string propose(std::string_view need, const vok_os::sync::CancelToken& cancel) = 0;
  // 3. Meets the need. `approved`: whether the person agreed; a provider that needs consent
  //    refuses without it and, when the acquisition failed after all, says why.
  virtual AcquisitionResult acquire(std::string_view need, bool approved,
                                    const vok_os::sync::CancelToken& cancel) = 0;
  // 4. Whether the provider has something to offer now.
  virtual bool active() = 0;
  // 5. For the model: what can be acquired and how to ask for it; none when nothing.
  virtual std::optional<std::string> offer() = 0;
  // 6. Whether the provider recognises the need.
  virtual bool knows(std::string_view need) = 0;
  // 7. Whether meeting the need requires the person's consent (the turn loop then asks the
  //    person before acquire and passes the answer as `approved`).
  virtual bool asks_a_person(std::string_view need) = 0;
};

// One provider made of several, in order of precedence; immutable once made. `find`,
// `propose`, `acquire` and `asks_a_person` go to the first provider that knows the need
// (asked in order; the rest are not asked); when none knows it, the answer is "nothing
// matches `<need>`." (or a result with that message, no tools and `acquired` false, or
// false). `knows` and `active` are true when any provider's is; `offer` joins the offers of
// the active providers that have one with line feeds (none when nobody contributes).
// No lock is held while a chosen provider works.
class Sources final : public AcquisitionProvider {
 public:
  explicit Sources(std::vector<std::shared_ptr<AcquisitionProvider>> providers);

  const std::vector<std::shared_ptr<AcquisitionProvider>>& providers() const { return providers_; }

  std::string find(std::string_view need, const vok_os::sync::CancelToken& cancel) override;
  std::string propose(std::string_view need, const vok_os::sync::CancelToken& cancel) override;
  AcquisitionResult acquire(std::string_view need, bool approved,
                            const vok_os::sync::CancelToken& cancel) override;
  bool active() override;
  std::optional<std::string> offer() override;
  bool knows(std::string_view need) override;
  bool asks_a_person(std::string_view need) override;

 private:
  // The first provider that knows the need; null when none does.
  AcquisitionProvider* knower(std::string_view need) const;

  const std::vector<std::shared_ptr<AcquisitionProvider>> providers_;
};

}  // namespace vok_runtime::acquire
