// Per-call instructions, memory reads and writes, and accessor calls of both
// paths, counted exactly by callgrind on the built routine.
#include <elf.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/elf_view.h"
#include "tests/support/routine_facts.h"

namespace {

constexpr long kCalls = 1000;

// The success path's floor in this build.
#if defined(__CET__) && (__CET__ & 1)
constexpr long kSuccessInstructions = routine::kSuccessInstructionsWithIbt;
#else
constexpr long kSuccessInstructions = routine::kSuccessInstructions;
#endif
using routine::kAccessor;

// Self cost of the routine's own code, and the calls it makes.
struct Cost {
    long instructions = 0;
    long reads = 0;
    long writes = 0;
    std::map<std::string, long> calls;  // callee -> calls made from the routine's code
};

// The functions whose code lies in the routine's section: the routine and
// any helper of its own.
std::set<std::string> routine_functions(std::string& error) {
    const ElfView elf = read_elf(ROUTINE_ARCHIVE, error);
    std::set<std::string> names;
    for (const ElfSymbol& s : elf.symbols) {
        if (s.type == STT_FUNC && elf.section_name(s) == routine::kSection) names.insert(s.name);
    }
    return names;
}

// Sums callgrind's self cost lines of the given functions. In its output a
// `calls=` line is followed by one line with the inclusive cost of that
// call, which belongs to the callee and is skipped.
Cost read_callgrind(const std::string& path, const std::set<std::string>& functions, std::string& error) {
    std::ifstream in(path);
    Cost cost;
    std::vector<std::string> events;
    std::string fn;
    std::string callee;
    bool inclusive_line = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("events:", 0) == 0) {
            std::istringstream names(line.substr(7));
            for (std::string e; names >> e;) events.push_back(e);
        } else if (line.rfind("fn=", 0) == 0) {
            fn = line.substr(3);
        } else if (line.rfind("cfn=", 0) == 0) {
            callee = line.substr(4);
        } else if (line.rfind("calls=", 0) == 0) {
            if (functions.count(fn)) cost.calls[callee] += std::stol(line.substr(6));
            inclusive_line = true;
        } else if (!line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '+' || line[0] == '-')) {
            if (inclusive_line) {
                inclusive_line = false;
                continue;
            }
            if (!functions.count(fn)) continue;
            std::istringstream values(line);
            std::string position;
            values >> position;
            for (std::size_t i = 0; i < events.size(); ++i) {
                long v = 0;
                if (!(values >> v)) break;
                if (events[i] == "Ir") cost.instructions += v;
                if (events[i] == "Dr") cost.reads += v;
                if (events[i] == "Dw") cost.writes += v;
            }
        }
    }
    if (events.empty()) error = "no callgrind events in " + path;
    return cost;
}

class CallCost : public testing::Test {
protected:
    void SetUp() override {
#ifndef __OPTIMIZE__
        GTEST_SKIP() << "unoptimized build: the per-call figures are promised for optimized code only";
#endif
        std::string error;
        functions_ = routine_functions(error);
        ASSERT_EQ(error, "");
        ASSERT_TRUE(functions_.count(routine::kSymbol));
    }

    Cost measure(const std::string& path) {
        std::string error;
        const std::string out = testing::TempDir() + "callgrind." + path + "." + std::to_string(getpid());
        const CommandResult run = run_command(
            "valgrind --tool=callgrind --cache-sim=yes --demangle=no --compress-strings=no --compress-pos=no"
            " --callgrind-out-file=" + shell_quote(out) + " " + shell_quote(CALL_COST_DRIVER) + " " + path + " " +
            std::to_string(kCalls) + " 2>&1");
        EXPECT_EQ(run.status, 0) << run.output;

        const Cost cost = read_callgrind(out, functions_, error);
        EXPECT_EQ(error, "");
        std::remove(out.c_str());
        return cost;
    }

    // The only calls allowed: the accessor, and a jump into the routine's
    // own helper, which callgrind counts as a call.
    bool allowed_callee(const std::string& callee) const { return callee == kAccessor || functions_.count(callee); }

    std::set<std::string> functions_;
};

TEST_F(CallCost, SuccessPathIsCompareBranchMoveReturn) {
    const Cost cost = measure("success");

    EXPECT_EQ(cost.instructions, kSuccessInstructions * kCalls);
    EXPECT_EQ(cost.reads, 1 * kCalls) << "only the return address is read";
    EXPECT_EQ(cost.writes, 0);
    for (const auto& [callee, calls] : cost.calls) ADD_FAILURE() << "calls " << callee << " " << calls << " times";
}

TEST_F(CallCost, FailurePathIsOneAccessorCallAndOneStore) {
    Cost cost = measure("failure");

    EXPECT_EQ(cost.calls[kAccessor], kCalls);
    EXPECT_LE(cost.writes, 3 * kCalls) << "slot store, return address, one saved register";
    EXPECT_GE(cost.writes, 1 * kCalls) << "the slot store at least";
    EXPECT_LE(cost.reads, 2 * kCalls) << "the saved register and the return address; never the slot";
    for (const auto& [callee, calls] : cost.calls) {
        EXPECT_TRUE(allowed_callee(callee)) << "calls " << callee << " " << calls << " times";
    }
}

}  // namespace
