// vok_runtime::steer: messages sent to a turn while it runs.
//
// A Steering is a shared first-in-first-out queue of SteeringInput (copies share it). The
// page's chat handler and the orchestrator push into it from their own threads; the turn
// drains it at the points of a step where a message can join the conversation, and whoever
// ran the turn takes what is left afterwards. Every operation takes the queue's mutex and
// holds it only to append, drain or sum; each input is delivered at most once. The queue has no
// size limit of its own: a producer that takes outside input bounds what it lets wait
// (`push_within`), and an input with context is bounded by the context its producer lets wait.
// A drain takes the whole queue at once (a swap under the mutex), so it costs time linear in
// what waited, however much that is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vok_runtime::steer {

struct SteeringInput {
  std::string text;     // the message as sent
  std::string context;  // material supplied with it (data, not instructions); may be empty

  // The text alone without context; otherwise the text, a blank line, the context heading
  // and the context.
  std::string model_text() const;

  friend bool operator==(const SteeringInput&, const SteeringInput&) = default;
};

// What a producer lets wait in one queue, counted over every input queued (whoever queued it)
// and the new one.
struct Bound {
  std::size_t inputs = 0;  // inputs waiting
  std::size_t bytes = 0;   // bytes of their texts and contexts
  std::size_t context_bytes = std::numeric_limits<std::size_t>::max();  // bytes of their contexts
};

// The bound `push_within` found passed.
enum class Full : std::uint8_t { inputs, bytes, context };

class Steering {
 public:
  Steering();

  // Queues the text unchanged, with no context; a text that is empty or only (Unicode)
  // white space is dropped.
  void push(std::string text) const;
  // Queues an input with its context when the context already queued plus this one stays
  // within `max_context_bytes`, however many inputs wait; answers whether it was queued. One
  // lock: the check and the append cannot be split by another producer.
  bool push_with_context(SteeringInput input, std::size_t max_context_bytes) const;
  // Queues `input` when what waits, with it, stays within `bound`; otherwise queues nothing and
  // answers the bound it would pass (the count before the bytes, the bytes before the
  // context). An input without context whose text is blank is dropped, as `push` drops it.
  // One lock: the checks and the append cannot be split by another producer.
  std::optional<Full> push_within(SteeringInput input, const Bound& bound) const;
  // The byte lengths of the contexts queued (the texts do not count).
  std::size_t context_bytes() const;
  // The byte lengths of the texts and contexts queued.
  std::size_t held_bytes() const;
  // How many inputs wait.
  std::size_t size() const;
  // Every queued input in arrival order; the queue is left empty.
  std::vector<SteeringInput> drain() const;
  std::vector<SteeringInput> take_undelivered_inputs() const { return drain(); }
  // Drains the queue and gives each input's model text, in arrival order.
  std::vector<std::string> take_undelivered() const;

  friend bool operator==(const Steering& a, const Steering& b) { return a.queue_ == b.queue_; }

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<SteeringInput> inputs;
    std::size_t context_bytes = 0;
    std::size_t held_bytes = 0;
  };
  std::shared_ptr<Queue> queue_;
};

// `drain` of the turn's queue; nothing when the turn has none.
std::vector<SteeringInput> drain(const std::optional<Steering>& steering);

}  // namespace vok_runtime::steer
