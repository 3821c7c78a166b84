// SPDX-License-Identifier: MIT
#include "verify/rules/system_calls.h"

#include <algorithm>
#include <iterator>

namespace syscall_ret::verify {

namespace {

// Short names for the forms, so that a row of the table can be written without the CallForm
// prefix.
constexpr CallForm plain = CallForm::plain, vfork = CallForm::vfork, clone = CallForm::clone, fork = CallForm::fork,
                   brk = CallForm::brk, mmap = CallForm::mmap;

// The values fill SystemCall by position, so the macro's parameters must keep the order of its
// fields; swapping two of the bools would still compile.
constexpr SystemCall kCalls[] = {
#define SYSCALL_RET_SYSTEM_CALL(number, name, can_fail, fits, returns, form) \
    {number, name, can_fail, fits, returns, form},
#include "verify/rules/system_calls.def"
#undef SYSCALL_RET_SYSTEM_CALL
};

}  // namespace

// A linear search: the first row wins if a number appears twice. The pointer is into the static
// table and stays valid.
const SystemCall* system_call(std::uint64_t number) {
    const auto it = std::find_if(std::begin(kCalls), std::end(kCalls),
                                 [number](const SystemCall& c) { return c.number == number; });
    return it == std::end(kCalls) ? nullptr : it;
}

}  // namespace syscall_ret::verify
