/* SPDX-License-Identifier: MIT */
/* What links an unwinder into a program: a backtrace's count of frames. */
#include <unwind.h>

static _Unwind_Reason_Code count(struct _Unwind_Context* context, void* frames) {
    (void)context;
    ++*(int*)frames;
    return _URC_NO_REASON;
}

int frames(void) {
    int n = 0;
    _Unwind_Backtrace(count, &n);
    return n;
}
