// The recorded turn's names for headers that only pass a turn's parts on (the window's
// controller above all): its types declared (turn.hpp defines them) and the turn's event
// callback, `OnEvent`, which is light enough to be defined here.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vok_runtime::events {
struct HarnessEvent;
}  // namespace vok_runtime::events

namespace vok_turn {

namespace activity {
struct Activity;
struct ArtifactNames;
}  // namespace activity

struct Attachments;
struct Finishing;
struct TurnControl;
struct TurnSetup;
struct OutOfCredit;
struct TurnEnd;
class Journal;

// The event callback of a turn: each event with its activity line, if any. It holds any
// callable taking those two (a copy holds a copy of it, as std::function would); an empty
// one (`{}`) is false and is not called.
class OnEvent {
 public:
  using Line = std::optional<activity::Activity>;

  OnEvent() = default;
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, OnEvent> &&
           std::is_invocable_v<std::remove_cvref_t<F>&, const vok_runtime::events::HarnessEvent&,
                               const Line&>)
      OnEvent(F&& f)  // NOLINT(google-explicit-constructor): a lambda is passed where one is asked
      : held_(std::make_unique<Held<std::remove_cvref_t<F>>>(std::forward<F>(f))) {}
  OnEvent(const OnEvent& other) : held_(other.held_ ? other.held_->copy() : nullptr) {}
  OnEvent(OnEvent&&) noexcept = default;
  OnEvent& operator=(const OnEvent& other) {
    if (this != &other) held_ = other.held_ ? other.held_->copy() : nullptr;
    return *this;
  }
  OnEvent& operator=(OnEvent&&) noexcept = default;
  ~OnEvent() = default;

  explicit operator bool() const { return held_ != nullptr; }
  void operator()(const vok_runtime::events::HarnessEvent& event, const Line& line) const {
    held_->call(event, line);
  }

 private:
  struct Callable {
    virtual ~Callable() = default;
    virtual void call(const vok_runtime::events::HarnessEvent& event, const Line& line) = 0;
    virtual std::unique_ptr<Callable> copy() const = 0;
  };
  template <class F>
  struct Held final : Callable {
    explicit Held(F f) : f(std::move(f)) {}
    void call(const vok_runtime::events::HarnessEvent& event, const Line& line) override {
      f(event, line);
    }
    std::unique_ptr<Callable> copy() const override { return std::make_unique<Held>(f); }
    F f;
  };
  std::unique_ptr<Callable> held_;
};

}  // namespace vok_turn
