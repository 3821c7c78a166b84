/* SPDX-License-Identifier: MIT */
// Exact per-call costs of a set of functions, counted by valgrind's callgrind:
// the instructions they execute, their data reads and writes, and the calls
// they make, over a whole run of a program and per call of their entry. The
// one place that runs callgrind and reads what it writes.
#ifndef BENCH_CALLGRIND_H
#define BENCH_CALLGRIND_H

#include <istream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace callgrind {

// Self cost of the counted functions over a run: their own code only, not
// what their callees execute.
struct Cost {
    long instructions = 0;              // Ir
    long reads = 0;                     // Dr
    long writes = 0;                    // Dw
    std::map<std::string, long> calls;  // callee -> calls made from the counted functions' code
    long entries = 0;                   // calls of the entry function, from anywhere
};

// The same, per entry.
struct PerCall {
    double instructions = 0;
    double reads = 0;
    double writes = 0;
    double callee_calls = 0;  // calls of the one callee asked for
};

// Reads callgrind's output, written with uncompressed names, summing the self
// cost of `functions` and counting the calls of `entry`. Sets `error` when
// the output names no events.
Cost read(std::istream& output, const std::set<std::string>& functions, const std::string& entry, std::string& error);

// Runs `argv` under callgrind and reads what it counted. Sets `error`, with
// valgrind's output, when the run fails.
Cost run(const std::vector<std::string>& argv, const std::set<std::string>& functions, const std::string& entry,
         std::string& error);

// `cost` divided by its entries, with the calls of `callee`. Sets `error`
// when the entry was never called.
PerCall per_call(const Cost& cost, const std::string& callee, std::string& error);

// The functions defined in `section` of an object or one-member archive.
std::set<std::string> section_functions(const std::string& path, const std::string& section, std::string& error);

}  // namespace callgrind

#endif
