// The resource router's kinds as the page asks for them, through Host::call's "resource"
// method, beside "hello" on the same host in the same run. Each case joins this program from
// bench/resources_<case>.cpp; bench/resources_rpc.py measures the same cases through /rpc of
// the served program.
//
//   taskset -c 2,3 build/default/bench/vok_bench_resources --benchmark_repetitions=5
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
