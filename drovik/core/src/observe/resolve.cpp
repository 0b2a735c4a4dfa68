// The live locator query: attempts under one deadline, with the hydration reserve and the
// judgement of incomplete observations.
#include "drovik_core/observe/live_locator.hpp"
#include "drovik_core/observe/renderer_accessibility.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_core::resolve {

namespace {

bool accepts_partial(const LocatorSelection& s) {
  return std::holds_alternative<LocatorSelection::All>(s.choice) ||
         std::holds_alternative<LocatorSelection::CountOnly>(s.choice);
}

}  // namespace

AdapterError unknown_incomplete_error(const LocatorResolution& r) {
  return errors::timeout("Locator traversal returned incomplete evidence")
      .with_suggestion("Retry with a narrower locator or a larger observation budget")
      .with_details(json::Value{{"kind", "locator_incomplete"},
                                {"retryable", false},
                                {"observed_matches", r.match_count},
                                {"query_stats", to_json(r.stats)}});
}

AdapterError transient_incomplete_timeout(std::uint64_t timeout_ms, const LocatorStats& stats,
                                          const std::optional<json::BoxedValue>& last) {
  return errors::timeout("Locator observation did not stabilize before its deadline")
      .with_suggestion("Retry with a larger timeout or narrow the locator to a more stable subtree")
      .with_details(json::Value{{"kind", "locator_transient_incomplete"},
                                {"retryable", true},
                                {"timeout_ms", timeout_ms},
                                {"observation_attempts", stats.reads.counts.observation_attempts},
                                {"last_incomplete", last ? json::Value(**last) : json::Value()},
                                {"query_stats", to_json(stats)}});
}

Result<LocatorResolution> resolve_query(const Platform& platform, const LocatorQuery& query,
                                        const ObservationRoot& root,
                                        const LocatorQueryOptions& options) {
  VOK_TRY(validate_locator(query, options.max_raw_depth));
  const clock::Instant start = clock::now();
  const Deadline& deadline = options.deadline;
  LocatorStats total;
  std::optional<json::BoxedValue> last_incomplete;
  bool hydration_retried = false;
  const auto finish = [&](LocatorResolution r) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start).count();
    total.elapsed_us = us < 0 ? 0 : static_cast<std::uint64_t>(us);
    r.stats = total;
    return r;
  };
  for (;;) {
    if (deadline.is_expired())
      return std::unexpected(
          transient_incomplete_timeout(deadline.timeout_ms(), total, last_incomplete));
    Deadline observe_by = deadline;
    if (options.ref_mode == RefMode::selected) {
      const auto left = deadline.remaining();
      const auto reserve = std::min<clock::Duration>(left / 2, std::chrono::seconds(1));
      observe_by = deadline.capped(left - reserve);
    }
    EvidenceRequirements want;
    if (options.ref_mode == RefMode::all) {
      want = EvidenceRequirements::all();
    } else {
      want = EvidenceRequirements::query(query);
      want.bounds = options.ref_mode == RefMode::selected;
      if (options.ref_mode == RefMode::selected) want.identifiers = true;
      want.actions = false;
    }
    ObservationRequest request(observe_by);
    request.evidence = EvidencePlan::uniform(want);
    request.skeleton = false;
    request.surface = options.surface     ? *options.surface
                      : root.as_element() ? root.as_element()->entry.source.surface
                                          : SnapshotSurface::window;
    request.max_raw_depth = options.max_raw_depth;
    request.max_depth = options.max_raw_depth;

    // One attempt; an error goes to the retry rule below.
    auto attempt = [&]() -> Result<LocatorResolution> {
      VOK_TRY(request.validate());
      ObservedTree tree = VOK_TRY(renderer_accessibility::observe_tree(platform, root, request));
      const evaluate::EvaluationOptions eval{
          options.selection,
          options.ref_mode == RefMode::selected ? RefMode::none : options.ref_mode, options.surface,
          options.max_raw_depth};
      LocatorResolution r = VOK_TRY(evaluate::evaluate_locator_tree(tree, query, eval));
      if (options.ref_mode == RefMode::selected) {
        auto hydrated = hydrate::selected_matches(platform, query, options, r);
        if (!hydrated) {
          total.merge_observation(r.stats);
          total.merge_evaluation(r.stats);
          return std::unexpected(std::move(hydrated).error());
        }
      }
      return r;
    }();
    if (!attempt) {
      AdapterError e = std::move(attempt).error();
      const json::Value* d = e.details();
      const bool not_retryable =
          d && d->is_object() && d->contains("retryable") && (*d)["retryable"] == false;
      const ErrorCode code = e.code();
      const bool transient_code = code == ErrorCode::element_not_found ||
                                  code == ErrorCode::stale_ref ||
                                  code == ErrorCode::ambiguous_target ||
                                  code == ErrorCode::timeout || code == ErrorCode::app_unresponsive;
      if (options.ref_mode == RefMode::selected && !not_retryable && transient_code &&
          !hydration_retried && !deadline.is_expired()) {
        last_incomplete = json::Value{
            {"phase", "hydration"}, {"code", code_name(code)}, {"details", d ? *d : json::Value()}};
        clock::sleep_for(
            std::min<clock::Duration>(deadline.remaining(), std::chrono::milliseconds(10)));
        hydration_retried = true;
        continue;
      }
      return std::unexpected(std::move(e));
    }
    LocatorResolution r = std::move(*attempt);
    r.stats.reads.counts.observation_attempts =
        std::max<std::uint64_t>(r.stats.reads.counts.observation_attempts, 1);
    const auto merge = [&] {
      total.merge_observation(r.stats);
      total.merge_evaluation(r.stats);
    };
    if (r.selection_complete) {
      merge();
      return finish(std::move(r));
    }
    const LocatorLimitStats& limits = r.stats.traversal.limits;
    if (limits.deterministic_hit()) {
      return std::unexpected(
          errors::timeout("Locator traversal reached a deterministic observation budget")
              .with_suggestion("Use a narrower locator, a shallower scope, or increase the "
                               "matching observation budget")
              .with_details(json::Value{{"kind", "locator_budget_limit"},
                                        {"retryable", false},
                                        {"observed_matches", r.match_count},
                                        {"limits", to_json(limits)},
                                        {"query_stats", to_json(r.stats)}}));
    }
    const LocatorReadHealth& health = r.stats.reads.health;
    if (limits.child_count_changes || health.cannot_complete || health.deadline_exhausted) {
      last_incomplete = json::Value{{"observed_matches", r.match_count},
                                    {"child_count_changes", limits.child_count_changes},
                                    {"cannot_complete", health.cannot_complete},
                                    {"deadline_exhausted", health.deadline_exhausted}};
      merge();
      if (deadline.is_expired())
        return std::unexpected(
            transient_incomplete_timeout(deadline.timeout_ms(), total, last_incomplete));
      clock::sleep_for(
          std::min<clock::Duration>(deadline.remaining(), std::chrono::milliseconds(10)));
      continue;
    }
    if (options.ref_mode == RefMode::selected || !accepts_partial(options.selection))
      return std::unexpected(unknown_incomplete_error(r));
    merge();
    return finish(std::move(r));
  }
}

}  // namespace drovik_core::resolve
