// SPDX-License-Identifier: MIT
// The callgrind reader on hand-written output: which cost lines are a
// function's own, which belong to its callees, and how the events map to
// columns.
#include "bench/callgrind.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// A caller calling the entry, which jumps to its helper, which calls the
// accessor: the layout callgrind writes with uncompressed names.
constexpr char kRun[] = R"(# callgrind format
version: 1
positions: line
events: Ir Dr Dw I1mr D1mr
summary: 1000 200 100

ob=/bin/driver
fl=???
fn=main
0 500 100 50 2 1
cfn=entry
calls=10 0
0 130 40 30

fn=entry
0 40 0 0 1
cfn=helper
calls=10 0
0 90 40 30

fn=helper
0 40 0 20
cfn=accessor
calls=10 0
0 20 10
0 30 20 10

fn=accessor
0 20 10

fn=entry
0 1 1
)";

struct ReadCase {
    const char* name;
    const char* output;
    std::set<std::string> functions;
    long instructions;
    long reads;
    long writes;
    std::map<std::string, long> calls;
    long entries;
};

const ReadCase kReadCases[] = {
    // The entry's and the helper's own lines, from both blocks of the entry;
    // the inclusive lines after each call left out.
    {"entry_and_helper", kRun, {"entry", "helper"}, 111, 21, 30, {{"helper", 10}, {"accessor", 10}}, 10},
    {"helper_alone", kRun, {"helper"}, 70, 20, 30, {{"accessor", 10}}, 10},
    {"caller_alone", kRun, {"main"}, 500, 100, 50, {{"entry", 10}}, 10},
    {"none", kRun, {}, 0, 0, 0, {}, 10},
    // Columns follow the events line, whatever its order.
    {"events_reordered", "events: Dw Ir Dr\nfn=entry\n0 3 40 5\n0 1 2\n", {"entry"}, 42, 5, 4, {}, 0},
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class CallgrindRead : public testing::TestWithParam<ReadCase> {};

TEST_P(CallgrindRead, SumsSelfCostAndCalls) {
    const ReadCase& c = GetParam();
    std::istringstream in(c.output);
    std::string error;
    const callgrind::Cost cost = callgrind::read(in, c.functions, "entry", error);

    EXPECT_EQ(error, "");
    EXPECT_EQ(cost.instructions, c.instructions);
    EXPECT_EQ(cost.reads, c.reads);
    EXPECT_EQ(cost.writes, c.writes);
    EXPECT_EQ(cost.calls, c.calls);
    EXPECT_EQ(cost.entries, c.entries);
}

INSTANTIATE_TEST_SUITE_P(Outputs, CallgrindRead, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& param) { return param.param.name; });

TEST(CallgrindReadErrors, OutputWithoutEventsIsAnError) {
    std::istringstream in("fn=entry\n0 4 1\n");
    std::string error;
    callgrind::read(in, {"entry"}, "entry", error);
    EXPECT_NE(error, "");
}

TEST(CallgrindPerCall, DividesByEntriesAndCountsOneCallee) {
    callgrind::Cost cost;
    cost.instructions = 1200;
    cost.reads = 200;
    cost.writes = 300;
    cost.calls = {{"helper", 100}, {"accessor", 50}};
    cost.entries = 100;
    std::string error;

    const callgrind::PerCall per = callgrind::per_call(cost, "accessor", error);
    EXPECT_EQ(error, "");
    EXPECT_DOUBLE_EQ(per.instructions, 12.0);
    EXPECT_DOUBLE_EQ(per.reads, 2.0);
    EXPECT_DOUBLE_EQ(per.writes, 3.0);
    EXPECT_DOUBLE_EQ(per.callee_calls, 0.5);
    EXPECT_DOUBLE_EQ(callgrind::per_call(cost, "absent", error).callee_calls, 0.0);
}

TEST(CallgrindPerCall, NoEntryIsAnError) {
    callgrind::Cost cost;
    cost.instructions = 40;
    std::string error;
    callgrind::per_call(cost, "accessor", error);
    EXPECT_NE(error, "");
}

TEST(CallgrindRun, FailingProgramIsAnError) {
    std::string error;
    callgrind::run({"false"}, {}, "main", error);
    EXPECT_NE(error, "");
}

}  // namespace
