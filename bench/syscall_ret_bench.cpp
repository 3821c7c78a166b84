// SPDX-License-Identifier: MIT
// Per-call time of the routine beside two floors: the same translation
// inlined into the caller (no call at all), and the hand-written assembly
// routine of the fewest instructions (the floor for an out-of-line routine);
// and beside the cheapest real system call, which every call of the routine
// follows.
#include <benchmark/benchmark.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/floor_syscall_ret.h"
#include "bench/measured.h"
#include "examples/raw_syscall.h"
#include "platform/errno/errno_location.h"
#include "syscall/syscall.h"

namespace {

// Inputs cycle through a table the compiler cannot see through: successes
// are small results, failures run through the error numbers.
constexpr std::size_t kInputs = 1024;

std::array<unsigned long, kInputs> inputs(bool failure) {
    std::array<unsigned long, kInputs> in{};
    for (std::size_t i = 0; i < kInputs; ++i) in[i] = failure ? 0 - (1 + i % 4095) : i;
    return in;
}

// The translation as a caller would write it inline.
[[gnu::always_inline]] inline long inline_translate(unsigned long raw) noexcept {
    if (raw > 0xFFFFFFFFFFFFF000UL) [[unlikely]] {
        *___errno_location() = static_cast<int>(0U - static_cast<unsigned>(raw));
        return -1;
    }
    return static_cast<long>(raw);
}

// Every instantiation starts on a cache line of its own, so that the loops
// around the routine and around the floor lie alike in memory and differ in
// the call's target alone.
template <long (*Translate)(unsigned long) noexcept>
[[gnu::aligned(64)]] void translate(benchmark::State& state, bool failure) {
    const auto in = inputs(failure);
    std::size_t i = 0;
    for (auto _ : state) {
        unsigned long raw = in[i++ % kInputs];
        benchmark::DoNotOptimize(raw);
        long result = Translate(raw);
        benchmark::DoNotOptimize(result);
    }
}

// getppid(2) through the `syscall` instruction alone, and then through the
// routine, as a wrapper makes it.
void kernel_getppid(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(raw_syscall0(SYS_getppid));
}

void wrapped_getppid(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(__syscall_ret(raw_syscall0(SYS_getppid)));
}

// Console output as usual, plus each run's time per call kept by name, for
// the ratios printed after the runs. With repetitions, the median is kept.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            time_[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios() const {
        std::printf("\n%-8s %28s %28s\n", "path", "routine / out-of-line floor", "routine / inlined floor");
        for (const std::string path : measured::kPaths) {
            const auto ratio = [&](const std::string& floor) {
                const auto r = time_.find(measured::kRoutine + ("/" + path)), f = time_.find(floor + "/" + path);
                return r == time_.end() || f == time_.end() ? 0.0 : r->second / f->second;
            };
            std::printf("%-8s %28.3f %28.3f\n", path.c_str(), ratio(measured::kFloor), ratio("inline_floor"));
        }
        std::printf(
            "the routine's time per call over each floor's (medians; 0 = not run). Times move with the\n"
            "machine's load by more than the codes differ: callgrind_counts gives their exact cost.\n");
    }

private:
    std::map<std::string, double> time_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Each run at least 0.1 s: set here, since Benchmark 1.7 takes the
    // command line's --benchmark_min_time as seconds alone and 1.9 warns
    // unless it ends in "s".
    const auto register_run = [](const std::string& name, auto&&... run) {
        benchmark::RegisterBenchmark(name.c_str(), run...)->MinTime(0.1);
    };
    for (const std::string path : measured::kPaths) {
        const bool failure = path == measured::kFailure;
        register_run(measured::kRoutine + ("/" + path), translate<__syscall_ret>, failure);
        register_run(measured::kFloor + ("/" + path), translate<floor_syscall_ret>, failure);
        register_run("inline_floor/" + path, translate<inline_translate>, failure);
    }
    register_run("syscall/getppid", kernel_getppid);
    register_run("syscall_and_routine/getppid", wrapped_getppid);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
