// SPDX-License-Identifier: MIT
#include "syscall/syscall.h"

#include "base/compiler.h"

#include "platform/errno/errno_location.h"

static_assert(sizeof(long) == 8 && sizeof(int) == 4, "raw results are 64 bits, errno 32");

namespace {

// The largest raw result that is still a success (-4096 read as signed). An
// enumerator, not a variable: unoptimized builds would keep a variable as data.
enum : unsigned long { kLastSuccess = 0xFFFFFFFFFFFFF000UL };

}  // namespace

SYSCALL_RET_BEGIN_C_DECLS

// The failure path lives in a function of its own: the error number must
// survive the accessor call in a callee-saved register, and a compiler that
// sees that register in the same function saves it on entry, on the success
// path too. Out of line, the success path keeps no frame at all. Local, and
// named by its plain name with both compilers: a link error about the
// accessor names it `__syscall_ret_fail`.
static long __syscall_ret_fail(unsigned long raw) noexcept SYSCALL_RET_SYMBOL(__syscall_ret_fail);
static SYSCALL_RET_OUT_OF_LINE SYSCALL_RET_FIXED_SHAPE SYSCALL_RET_SECTION(__syscall_ret)
long __syscall_ret_fail(unsigned long raw) noexcept {
    // ~raw is 0 to 4094 here, so the error number is one more: 1 for
    // 0xFFFFFFFFFFFFFFFF, 4095 for 0xFFFFFFFFFFFFF001. Nothing wraps, which an
    // integer sanitizer would report; compilers still make it one neg.
    const int error = static_cast<int>(~raw) + 1;
    *___errno_location() = error;
    return -1;
}

SYSCALL_RET_FOLD_TAIL_BRANCH SYSCALL_RET_FIXED_SHAPE SYSCALL_RET_INDIRECT_ENTRY SYSCALL_RET_SECTION(__syscall_ret)
long __syscall_ret(unsigned long raw) SYSCALL_RET_NOEXCEPT {
    // Success path: one unsigned compare and a return; no call, no memory.
    if (raw > kLastSuccess) [[unlikely]] {
        SYSCALL_RET_TAIL_CALL return __syscall_ret_fail(raw);
    }
    return static_cast<long>(raw);
}

SYSCALL_RET_END_C_DECLS

SYSCALL_RET_HIDDEN_TYPE_HASH(__syscall_ret)
