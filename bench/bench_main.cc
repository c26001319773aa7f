// The main of every micro-benchmark: Google Benchmark's own, except that --help and a flag it
// does not know print the usage and end with status 2, as every tool of the tree does.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--benchmark_filter=REGEX] [--benchmark_repetitions=N]\n"
               "          [--benchmark_min_time=S] [--benchmark_format=console|json|csv]\n"
               "          [--benchmark_out=FILE] [--benchmark_*...] (Google Benchmark's flags)\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") return Usage(argv[0]);
  }
  benchmark::Initialize(&argc, argv);
  if (argc > 1) return Usage(argv[0]);  // what Initialize did not take is not a flag of ours
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
