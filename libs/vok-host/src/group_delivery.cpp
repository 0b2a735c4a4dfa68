// The desk's conversation side: the deliveries of each group on a thread of their own, one
// member asked after another through a task of its project, the router model's bounded call
// and the mirroring of posts into a member's group thread (see groups.hpp). Every thread the
// desk starts is one of its runners, joined once it has ended (by the next start, by `end` and
// as the desk goes), so none outlives the program's stop.
#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "groups.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/message.hpp"
#include "vok_model/provider.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_orchestrate/spec/task_spec.hpp"
#include "vok_os/sync/detail/wait.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_host {

namespace {

namespace groups = vok_interact::groups;

// How long a member whose delivery was stopped (the group deleted, the host's end) is given
// to stop its task.
constexpr std::chrono::seconds kGroupCancelWait{5};
constexpr std::size_t kGroupNoteChars = 120;
// The model lane the router's request is made on.
constexpr std::string_view kGroupRouterLane = "group-router";

// A failure note's text: the first line, trimmed, at most 120 characters; "no reply" when
// nothing is left.
std::string group_short(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = vok_core::text::first_chars(vok_core::text::trim_white_space(line), kGroupNoteChars);
  return line.empty() ? std::string("no reply") : std::string(line);
}

}  // namespace

struct GroupDesk::Lane {
  // The deliveries and mirrored posts waiting behind the running one, in order.
  std::deque<Queued> queue;
  bool running = false;
  vok_os::sync::CancelToken current;  // the running delivery's
};

GroupDesk::GroupDesk(Parts parts)
    : parts_(std::move(parts)),
      records_(
          {.engine = parts_.engine, .feed = parts_.feed, .orchestrator = parts_.orchestrator}) {}

GroupDesk::~GroupDesk() {
  std::vector<Runner> runners;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, lane] : lanes_) {
      lane->queue.clear();
      lane->current.cancel();
    }
    runners = std::move(runners_);
    std::ranges::move(routers_, std::back_inserter(runners));
    routers_.clear();
  }
  routing_.cancel();
  for (Runner& r : runners)
    if (r.thread.joinable()) r.thread.join();
}

void GroupDesk::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  routing_.cancel();
}

bool GroupDesk::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool GroupDesk::end(std::optional<vok_os::sync::Deadline> deadline,
                    const vok_os::sync::CancelToken& cancel) {
  close();
  ending_.cancel();
  std::unique_lock lock(mutex_);
  const auto ended = [](const std::vector<Runner>& runners) {
    return std::ranges::all_of(runners, [](const Runner& r) { return *r.done; });
  };
  const bool in_time = vok_os::sync::detail::wait(lock, idle_, cancel, deadline, [&] {
                         return ended(runners_) && ended(routers_);
                       }).has_value();
  reap();
  return in_time;
}

void GroupDesk::set_limits(Limits limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
}

const GroupRecords& GroupDesk::records() const {
  return records_;
}

std::vector<Member> GroupDesk::working(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = working_.find(id);
  return it == working_.end() ? std::vector<Member>{} : it->second;
}

void GroupDesk::set_working(std::string_view id, const Member& member, bool on) {
  {
    std::lock_guard lock(mutex_);
    auto it = working_.find(id);
    if (it == working_.end()) it = working_.emplace(std::string(id), std::vector<Member>{}).first;
    std::erase(it->second, member);
    if (on) it->second.push_back(member);
  }
  records_.announce(id);
}

std::optional<std::string> GroupDesk::ask_router(const std::vector<Candidate>& roster,
                                                 const std::vector<GroupMessage>& messages) {
  if (roster.empty()) return std::nullopt;
  std::chrono::milliseconds limit{};
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    limit = limits_.router;
  }
  auto found = parts_.orchestrator(roster.front().project);
  if (!found || !*found) return std::nullopt;
  const vok_orchestrate::SharedOrchestrator orchestrator = std::move(*found);
  vok_orchestrate::LanesRole& lanes = orchestrator->lanes();
  // The lane goes again on every way out once it was asked for: a resolution that failed
  // part way may have opened the lane's session already.
  struct Closing {
    vok_orchestrate::LanesRole& lanes;
    const vok_os::sync::CancelToken& stop;
    ~Closing() { lanes.close(kGroupRouterLane, stop); }
  } closing{lanes, parts_.stop};
  const vok_os::sync::CancelToken cancel =
      vok_os::sync::CancelToken::any_of({parts_.stop, routing_});
  auto models = lanes.resolve(kGroupRouterLane, cancel);
  if (!models) return std::nullopt;
  vok_model::SharedProvider model = models->fast();
  if (!model) return std::nullopt;
  const groups::RouterPrompt prompt = groups::router_prompt(roster, messages);
  // The call runs on a thread of the desk, so the wait ends at the limit (or the program's
  // stop) whatever the model does; a call still running then is cancelled and its answer
  // dropped, and its thread is joined once it has returned.
  struct Shared {
    std::mutex mutex;
    std::condition_variable_any ready;
    bool done = false;
    std::optional<std::string> text;
  };
  auto shared = std::make_shared<Shared>();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    reap();
    auto done = std::make_shared<bool>(false);
    routers_.push_back(Runner{
        .thread = std::thread([this, shared, model = std::move(model), prompt, cancel, done] {
          vok_os::sync::set_current_thread_name("vok-group-route");
          const std::array asked{vok_model::Message::user(prompt.request)};
          auto answered = model->complete(prompt.instructions, asked, {}, cancel);
          {
            std::lock_guard told(shared->mutex);
            if (answered) shared->text = std::move(answered->text);
            shared->done = true;
            shared->ready.notify_all();
          }
          std::lock_guard end(mutex_);
          *done = true;
          idle_.notify_all();
        }),
        .done = done});
  }
  std::unique_lock lock(shared->mutex);
  if (!vok_os::sync::detail::wait(lock, shared->ready, cancel, vok_os::sync::Clock::now() + limit,
                                  [&] { return shared->done; })) {
    cancel.cancel();
    return std::nullopt;
  }
  if (!shared->text || vok_core::text::trim_white_space(*shared->text).empty()) return std::nullopt;
  return std::move(*shared->text);
}

std::shared_ptr<GroupDesk::Lane> GroupDesk::lane(std::string_view id) {
  auto it = lanes_.find(id);
  if (it == lanes_.end()) it = lanes_.emplace(std::string(id), std::make_shared<Lane>()).first;
  return it->second;
}

void GroupDesk::reap() {
  const auto join_ended = [](Runner& r) {
    if (!*r.done) return false;
    r.thread.join();  // it has nothing left to do but return
    return true;
  };
  std::erase_if(runners_, join_ended);
  std::erase_if(routers_, join_ended);
}

bool GroupDesk::deliver(std::string_view id, std::vector<Member> to) {
  std::lock_guard lock(mutex_);
  if (closed_ || parts_.stop.cancelled()) return false;
  queue(id, std::move(to));
  return true;
}

void GroupDesk::queue(std::string_view id, Queued item) {
  if (closed_ || parts_.stop.cancelled()) return;
  std::shared_ptr<Lane> l = lane(id);
  l->queue.push_back(std::move(item));
  if (l->running) return;
  l->running = true;
  reap();
  auto done = std::make_shared<bool>(false);
  runners_.push_back(Runner{.thread = std::thread([this, group = std::string(id), l, done] {
                              vok_os::sync::set_current_thread_name("vok-group");
                              run(group, l);
                              std::lock_guard end(mutex_);
                              *done = true;
                              idle_.notify_all();
                            }),
                            .done = done});
}

void GroupDesk::forget(std::string_view id) {
  std::unique_lock lock(mutex_);
  auto it = lanes_.find(id);
  if (it == lanes_.end()) return;
  std::shared_ptr<Lane> l = it->second;
  lanes_.erase(it);
  l->queue.clear();
  l->current.cancel();
  // Nothing of the group is written once its records go.
  idle_.wait(lock, [&] { return !l->running; });
  if (auto w = working_.find(id); w != working_.end()) working_.erase(w);
}

void GroupDesk::run(const std::string& id, const std::shared_ptr<Lane>& lane) {
  for (;;) {
    Queued next;
    vok_os::sync::CancelToken cancel;
    {
      std::lock_guard lock(mutex_);
      // Once the desk is closed what waits is left, as a killed process would leave it.
      if (lane->queue.empty() || parts_.stop.cancelled() || closed_) {
        lane->running = false;
        idle_.notify_all();
        return;
      }
      next = std::move(lane->queue.front());
      lane->queue.pop_front();
      lane->current = vok_os::sync::CancelToken::any_of({parts_.stop, ending_});
      cancel = lane->current;
    }
    if (auto* to = std::get_if<std::vector<Member>>(&next)) {
      run_one(id, std::move(*to), cancel);
    } else {
      const Post& post = std::get<Post>(next);
      if (records_.store_message(id, post.from, post.text, post.failed)) records_.announce(id);
    }
  }
}

void GroupDesk::run_one(const std::string& id, std::vector<Member> to,
                        const vok_os::sync::CancelToken& cancel) {
  std::deque<Member> queue(to.begin(), to.end());
  std::size_t answers = 0;
  while (!queue.empty() && !cancel.cancelled() && answers < kMaxAnswers && !closed()) {
    const Member member = std::move(queue.front());
    queue.pop_front();
    auto group = records_.get(id);
    if (!group) continue;
    std::vector<Candidate> roster = records_.live_roster(group->members);
    if (std::ranges::none_of(roster, [&](const Candidate& c) { return c.is(member); })) continue;
    set_working(id, member, true);
    const Outcome outcome = ask(roster, *group, member, cancel);
    set_working(id, member, false);
    if (outcome.asked == Asked::Stopped) return;
    if (outcome.asked == Asked::Failed) {
      (void)records_.store_message(id, member, group_short(outcome.text), true);
      records_.announce(id);
      continue;
    }
    if (outcome.asked == Asked::NothingNew) continue;
    ++answers;
    group = records_.get(id);
    if (!group) return;
    roster = records_.live_roster(group->members);
    for (Member& next : groups::hand_on(outcome.text, roster, member))
      if (std::ranges::find(queue, next) == queue.end()) queue.push_back(std::move(next));
  }
}

GroupDesk::Outcome GroupDesk::ask(const std::vector<Candidate>& roster, const Group& group,
                                  const Member& member, const vok_os::sync::CancelToken& cancel) {
  const auto failed = [](std::string text) { return Outcome{Asked::Failed, std::move(text)}; };
  const std::string key = member.key();
  auto orchestrator = parts_.orchestrator(member.project);
  if (!orchestrator) return failed(orchestrator.error().message());
  vok_orchestrate::TeamRole& team = (*orchestrator)->team();

  std::string thread;
  if (auto it = group.threads.find(key); it != group.threads.end()) {
    thread = it->second;
  } else {
    auto started = (*orchestrator)->threads().start(member.agent);
    if (!started) return failed(started.error().message());
    thread = *started;
    auto kept = records_.edit(group.id, [&](Group& g) -> Status {
      g.threads[key] = thread;
      return {};
    });
    if (!kept) return failed(kept.error().message());
  }

  auto all = records_.messages(group.id);
  if (!all) return failed(all.error().message());
  const std::optional<std::string> newest =
      all->empty() ? std::nullopt : std::optional(all->back().id);
  std::optional<std::string_view> cursor;
  if (auto it = group.cursors.find(key); it != group.cursors.end()) cursor = it->second;
  const std::string brief = groups::brief(roster, *all, member, cursor);
  if (brief.empty()) return Outcome{Asked::NothingNew, {}};

  // No member's task starts once the program's stop began (a task submitted just before is
  // waited for as every running task is, and left to the next start past the grace).
  if (closed()) return Outcome{Asked::Stopped, {}};
  vok_orchestrate::spec::TaskSpec spec(brief);
  spec.context = groups::context(roster, member);
  spec.thread = thread;
  spec.group_turn = true;
  auto task = team.submit(member.agent, std::move(spec));
  if (!task) return failed(task.error().message());

  // The member's task is waited for until it ends; only the delivery's own stop (the group
  // deleted, the host's end) cancels it. The program's stop only ends the wait: the task
  // goes on, or is put back for the next start, as after a killed process.
  auto final_record = team.wait_task(*task, cancel);
  if (!final_record) return failed(final_record.error().message());
  if (!*final_record) {
    if (ending_.cancelled()) return Outcome{Asked::Stopped, {}};
    (void)team.control().cancel_and_wait(*task, kGroupCancelWait);
    return failed("stopped before answering");
  }
  const vok_orchestrate::record::TaskRecord& done = **final_record;
  if (done.state != vok_orchestrate::record::TaskState::Done) {
    if (done.error && !done.error->empty()) return failed(*done.error);
    return failed(
        fmt::format("the task ended {}", vok_orchestrate::record::debug_name(done.state)));
  }
  const std::string reply(vok_core::text::trim_white_space(done.result.value_or("")));
  if (reply.empty()) return failed("no reply");
  auto stored = records_.store_message(group.id, member, reply, false);
  if (!stored) return failed(stored.error().message());
  (void)records_.edit(group.id, [&](Group& g) -> Status {
    g.cursors[key] = newest.value_or(stored->id);
    return {};
  });
  records_.announce(group.id);
  return Outcome{Asked::Answered, reply};
}

void GroupDesk::posted(std::string_view session, std::string_view text, bool ok) {
  const std::string trimmed(vok_core::text::trim_white_space(text));
  if (trimmed.empty()) return;
  auto all = records_.list();
  if (!all) return;
  for (const Group& g : *all) {
    auto it = std::ranges::find_if(g.threads, [&](const auto& e) { return e.second == session; });
    if (it == g.threads.end()) continue;
    auto member =
        std::ranges::find_if(g.members, [&](const Member& m) { return m.key() == it->first; });
    if (member == g.members.end()) continue;
    std::lock_guard lock(mutex_);
    queue(g.id, Post{.from = *member, .text = trimmed, .failed = !ok});
  }
}

}  // namespace vok_host
