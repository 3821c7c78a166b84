// SPDX-License-Identifier: MIT
#include "examples/calls.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "examples/wrappers.h"

namespace {

constexpr long kUnknownCall = 100000;             // far past the last x86-64 system call
constexpr long kHighOffset = 0x7FFFFFFFFFFFF000;  // a success with the high bits set
constexpr long kBadSignal = 1000;
constexpr const char* kMissingPath = "/nonexistent-syscall-ret-example/file";

// SyscallArgs widens each argument to long; the values narrowed here all fit an int, so -1 comes
// back as -1.
int to_int(long v) { return static_cast<int>(v); }

}  // namespace

// Nothing here throws when a resource is unavailable: each reason string stays empty on success,
// and a filled one sends the calls that need that resource to missing().
ExampleCalls::ExampleCalls() {
    std::string no_pipe, no_memory_file, no_group;
    if (pipe2(pipe_.data(), O_CLOEXEC) != 0) no_pipe = "no pipe: " + std::to_string(errno);
    memory_file_ = memfd_create("syscall-ret-example", MFD_CLOEXEC);
    if (memory_file_ < 0) no_memory_file = "no memory file: " + std::to_string(errno);
    // This must follow pipe2, because the pipe's read end is what the group will own. F_SETOWN
    // takes a process group as a negative id.
    if (group_.id() == 0) {
        no_group = group_.why_not();
    } else if (pipe_[0] < 0 || fcntl(pipe_[0], F_SETOWN, -group_.id()) != 0) {
        no_group = "cannot hand the pipe to process group " + std::to_string(group_.id());
    }

    const long pid = getpid();
    // `wrapper` is a plain function pointer, so these lambdas capture nothing and take run-time
    // values from their SyscallArgs.
    offer({"getpid()", SYS_getpid, {}, [](const SyscallArgs&) { return sys_getpid(); }, pid, 0}, "");
    offer({"close(-1)", SYS_close, {-1}, [](const SyscallArgs& a) { return sys_close(to_int(a[0])); }, -1, EBADF}, "");
    // The path travels as a long; it points to a string literal, so it stays valid as long as the
    // stored call.
    offer({"openat(AT_FDCWD, missing path, O_RDONLY)",
           SYS_openat,
           {AT_FDCWD, reinterpret_cast<long>(kMissingPath), O_RDONLY, 0},
           [](const SyscallArgs& a) {
               return sys_openat(to_int(a[0]), reinterpret_cast<const char*>(a[1]), to_int(a[2]),
                                 static_cast<unsigned>(a[3]));
           },
           -1,
           ENOENT},
          "");
    offer({"syscall(100000)", kUnknownCall, {}, [](const SyscallArgs&) { return sys_call0(kUnknownCall); }, -1, ENOSYS},
          "");
    // The kernel rejects the signal number, so this process receives no signal.
    offer({"kill(getpid(), 1000)",
           SYS_kill,
           {pid, kBadSignal},
           [](const SyscallArgs& a) { return sys_kill(to_int(a[0]), to_int(a[1])); },
           -1,
           EINVAL},
          "");
    // From address 1, which is never mapped.
    offer({"write(pipe, (void *)1, 1)",
           SYS_write,
           {pipe_[1], 1, 1},
           [](const SyscallArgs& a) {
               return sys_write(to_int(a[0]), reinterpret_cast<const void*>(a[1]), static_cast<unsigned long>(a[2]));
           },
           -1,
           EFAULT},
          no_pipe);
    // The result needs all 64 bits: its low 32 bits alone would read as -4096.
    offer({"lseek(memfd, 0x7FFFFFFFFFFFF000, SEEK_SET)",
           SYS_lseek,
           {memory_file_, kHighOffset, SEEK_SET},
           [](const SyscallArgs& a) { return sys_lseek(to_int(a[0]), a[1], to_int(a[2])); },
           kHighOffset,
           0},
          no_memory_file);
    // The owner comes back as a negative id yet is a success. That holds only for ids above 4095,
    // since raw results from -4095 to -1 are errors: group 5000 gives -5000.
    offer({"fcntl(pipe, F_GETOWN), group " + std::to_string(group_.id()),
           SYS_fcntl,
           {pipe_[0], F_GETOWN},
           [](const SyscallArgs& a) { return sys_fcntl(to_int(a[0]), to_int(a[1]), a[2]); },
           -static_cast<long>(group_.id()),
           0},
          no_group);
}

void ExampleCalls::offer(ExampleCall call, const std::string& why_not) {
    // Counted before the branch, so planned() equals the sizes of calls() and missing() together.
    ++planned_;
    if (why_not.empty()) {
        calls_.push_back(std::move(call));
    } else {
        missing_.push_back(call.name + ": " + why_not);
    }
}

ExampleCalls::~ExampleCalls() {
    // A descriptor still at -1 was never opened. Members are destroyed after this body, so the
    // pipe is closed before group_ goes.
    for (const int fd : {pipe_[0], pipe_[1], memory_file_}) {
        if (fd >= 0) close(fd);
    }
}
