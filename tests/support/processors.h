// SPDX-License-Identifier: MIT
// The processors this process may run on: its affinity, which a pinned run
// or a container narrows, not the machine's count. Tests size their threads
// by it, so that a run pinned to two cores of a large machine does what a
// two-core machine does.
#ifndef TESTS_SUPPORT_PROCESSORS_H
#define TESTS_SUPPORT_PROCESSORS_H

#include <sched.h>

#include <algorithm>
#include <thread>

inline unsigned usable_processors() {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&cpus));
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

#endif
