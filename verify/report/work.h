/* SPDX-License-Identifier: MIT */
// What a check did, counted where it is done: the reader counts the files it
// reads, the code finder each find, the explorer its explorations and the
// instructions it runs, the solver its queries. A check takes the difference
// of the calling thread's counts before and after.
#ifndef VERIFY_REPORT_WORK_H
#define VERIFY_REPORT_WORK_H

#include <string>

namespace syscall_ret::verify {

struct Work {
    long reads = 0;         // of a file, the input or its debug file
    long code_finds = 0;    // of the routine's code
    long explorations = 0;  // of that code
    long instructions = 0;  // run, over every path
    long queries = 0;       // of the solver

    Work operator-(const Work& before) const;
};

// This thread's counts so far.
Work& work_done();

// "1 read, 1 code find, 1 exploration, 17 instructions, 40 queries".
std::string describe(const Work& work);

}  // namespace syscall_ret::verify

#endif
