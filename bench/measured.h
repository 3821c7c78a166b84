/* SPDX-License-Identifier: MIT */
// The routines the benchmark and the call-cost driver run, and the paths
// through them, by the names both print and take.
#ifndef BENCH_MEASURED_H
#define BENCH_MEASURED_H

namespace measured {

inline constexpr char kRoutine[] = "routine";  // __syscall_ret
inline constexpr char kFloor[] = "asm_floor";  // the hand-written floor
inline constexpr char kFloorSymbol[] = "floor_syscall_ret";
// The wrappers around the routine (wrappers.h), named by their symbols.
inline constexpr char kLongWrapper[] = "long_wrapper";
inline constexpr char kIntWrapper[] = "int_wrapper";

inline constexpr char kSuccess[] = "success";
inline constexpr char kFailure[] = "failure";
inline constexpr const char* kPaths[] = {kSuccess, kFailure};

}  // namespace measured

#endif
