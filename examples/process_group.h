/* SPDX-License-Identifier: MIT */
// A child process leading a process group whose id is above 4095. F_GETOWN
// reports a group owner as the negated group id, and only an id above 4095
// keeps that negative success out of the error range.
#ifndef EXAMPLES_PROCESS_GROUP_H
#define EXAMPLES_PROCESS_GROUP_H

#include <sys/types.h>

#include <string>

class HighProcessGroup {
public:
    HighProcessGroup();
    ~HighProcessGroup();
    HighProcessGroup(const HighProcessGroup&) = delete;
    HighProcessGroup& operator=(const HighProcessGroup&) = delete;

    // The group id, or 0 when no such group could be made.
    pid_t id() const { return leader_; }
    // Why there is no group, when id() is 0.
    const std::string& why_not() const { return why_not_; }

private:
    pid_t leader_ = 0;
    std::string why_not_;
};

#endif
