#include "platform/errno/errno_location.h"

namespace {
thread_local int errno_slot;
}

BEGIN_C_DECLS

ROUTINE_SECTION(___errno_location) int *___errno_location(void) NOEXCEPT { return &errno_slot; }

END_C_DECLS
