// SPDX-License-Identifier: MIT
#include "verify/report/work.h"

namespace syscall_ret::verify {

// Keeps one set of counters per thread, raised through the reference work_done() returns, takes
// differences between two states of them and words them as text.
Work Work::operator-(const Work& before) const {
    return {reads - before.reads, code_finds - before.code_finds, explorations - before.explorations,
            instructions - before.instructions, queries - before.queries};
}

// To measure a check, copy the value first; the reference itself moves on with the counts.
Work& work_done() {
    thread_local Work work;
    return work;
}

namespace {

std::string counted(long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string describe(const Work& w) {
    return counted(w.reads, "read", "reads") + ", " + counted(w.code_finds, "code find", "code finds") + ", " +
           counted(w.explorations, "exploration", "explorations") + ", " +
           counted(w.instructions, "instruction", "instructions") + ", " + counted(w.queries, "query", "queries");
}

}  // namespace syscall_ret::verify
