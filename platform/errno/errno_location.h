/* The platform's accessor of the calling thread's errno. */
#ifndef PLATFORM_ERRNO_ERRNO_LOCATION_H
#define PLATFORM_ERRNO_ERRNO_LOCATION_H

#include "base/compiler.h"

BEGIN_C_DECLS

/* Returns the address of the calling thread's errno: valid and writable for
 * as long as the thread lives, and different for every thread. */
HIDDEN int *___errno_location(void) NOEXCEPT;

END_C_DECLS

#endif
