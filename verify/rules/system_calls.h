/* SPDX-License-Identifier: MIT */
// What each x86-64 Linux system call promises of its raw result, as data
// (system_calls.def): whether it can fail, whether every result fits in 32
// bits, whether it returns, and how, where that is not plainly once.
#ifndef VERIFY_RULES_SYSTEM_CALLS_H
#define VERIFY_RULES_SYSTEM_CALLS_H

#include <cstdint>

namespace syscall_ret::verify {

enum class CallForm { plain, vfork, clone, fork, brk, mmap };

struct SystemCall {
    std::uint64_t number;
    const char* name;
    bool can_fail;
    bool fits_32_bits;
    bool returns;
    CallForm form;
};

// The system call of `number`; null for a number the table does not know.
const SystemCall* system_call(std::uint64_t number);

}  // namespace syscall_ret::verify

#endif
