// The delays of what a person sees of the team, on a store on disk:
//   (a) /agents with 100 agents and 1,000 tasks (target: at most 50 ms) and /agents <task>
//       with 100,000 events in the project's stream (target: at most 200 ms), in
//       bench/orch_views_agents.cpp;
//   (b) the "Waiting for you" list with 10,000 stored tasks over 5 projects (target: at most
//       100 ms: the page asks for it often), in bench/orch_views_waiting.cpp.
// Run: build/default/bench/vok_bench_orch_views --benchmark_repetitions=5
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
