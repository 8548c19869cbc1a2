// The end of a benchmark program's own main: the benchmarks named on the command line, run and reported.
#pragma once

#include <benchmark/benchmark.h>

namespace qor::bench {

inline int run_benchmarks(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace qor::bench
