// SPDX-License-Identifier: MIT
// The child is a copy of the test process that stops at once under the
// parent's trace. The parent then drives it by its registers alone: each
// system call the child makes from there on is one the parent placed at a
// syscall instruction and single-stepped: map the code and the window, unmap
// everything else, and at last the one instruction itself.
#include "tests/verify/x86/cpu_step.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/rseq.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "verify/report/hex.h"

namespace syscall_ret::verify::x86 {

namespace {

constexpr std::uint64_t kPage = 4096;
// The end of the address space a process gets without asking for more, with
// four- and five-level page tables alike: all of the test process lies below.
constexpr std::uint64_t kMappingTop = 0x7ffffffff000;
constexpr std::uint64_t kSyscall = 0x050f;           // syscall (0f 05), as the low bytes of a word
constexpr unsigned long long kNotInSyscall = ~0ULL;  // orig_rax of a child outside a system call
constexpr std::chrono::seconds kStopTimeout{5};
constexpr long kLongestPause = 1000000;  // ns between two looks at a child that has not stopped yet

using Register = unsigned long long user_regs_struct::*;
constexpr Register kGpr[16] = {
    &user_regs_struct::rax, &user_regs_struct::rcx, &user_regs_struct::rdx, &user_regs_struct::rbx,
    &user_regs_struct::rsp, &user_regs_struct::rbp, &user_regs_struct::rsi, &user_regs_struct::rdi,
    &user_regs_struct::r8,  &user_regs_struct::r9,  &user_regs_struct::r10, &user_regs_struct::r11,
    &user_regs_struct::r12, &user_regs_struct::r13, &user_regs_struct::r14, &user_regs_struct::r15};
constexpr Register kSyscallArguments[] = {&user_regs_struct::rdi, &user_regs_struct::rsi, &user_regs_struct::rdx,
                                          &user_regs_struct::r10, &user_regs_struct::r8,  &user_regs_struct::r9};

// Whole pages [begin, end).
struct Pages {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

std::string describe(const Pages& pages) { return hex(pages.begin) + "-" + hex(pages.end); }

bool fail(std::string& error, const std::string& what) {
    const int number = errno;
    error = what + ": " + std::strerror(number);
    return false;
}

// The pages holding `size` bytes at `address`; false when they reach past kMappingTop.
bool pages_of(std::uint64_t address, std::size_t size, Pages& pages) {
    if (address > kMappingTop || size > kMappingTop - address) return false;
    pages.begin = address & ~(kPage - 1);
    pages.end = (address + size + kPage - 1) & ~(kPage - 1);
    return true;
}

// The traced child, stopped between two requests; killed and reaped however
// cpu_step leaves it.
class Tracee {
public:
    explicit Tracee(pid_t pid) : pid_(pid) {}
    Tracee(const Tracee&) = delete;
    Tracee& operator=(const Tracee&) = delete;
    ~Tracee() {
        if (reaped_) return;
        // Nothing is left to report to: a kill that fails finds the child gone, and the wait reaps it either way.
        kill(pid_, SIGKILL);
        int status;
        while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
        }
    }

    // Waits for the child's first stop, which it makes itself, and takes it over.
    bool start(std::string& error) {
        int signal = 0;
        if (!wait_stop(signal, error)) {
            error = "the child did not stop under trace (its exit status is the errno of PTRACE_TRACEME): " + error;
            return false;
        }
        if (signal != SIGSTOP) {
            error = "the child first stopped with signal " + std::to_string(signal);
            return false;
        }
        const long options = PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD;
        if (ptrace(PTRACE_SETOPTIONS, pid_, nullptr, reinterpret_cast<void*>(options)) == -1) {
            return fail(error, "PTRACE_SETOPTIONS");
        }
        if (!get_regs(regs_, error)) return false;
        // It stopped just after the syscall instruction of its kill().
        stub_ = regs_.rip - 2;
        std::uint64_t word = 0;
        if (!peek(stub_, word, error)) return false;
        if ((word & 0xffff) != kSyscall) {
            error = "the child did not stop just after a syscall instruction, at " + hex(regs_.rip);
            return false;
        }
        return true;
    }

    // Makes the child run system call `number` at the stub; its result is the child's rax after it.
    bool call(long number, std::initializer_list<std::uint64_t> arguments, std::int64_t& result, std::string& error) {
        user_regs_struct regs = regs_;
        regs.rax = static_cast<unsigned long long>(number);
        regs.orig_rax = kNotInSyscall;
        regs.rip = stub_;
        const Register* argument = kSyscallArguments;
        for (const std::uint64_t value : arguments) regs.*(*argument++) = value;
        int signal = 0;
        if (!set_regs(regs, error) || !resume(PTRACE_SINGLESTEP, error) || !wait_stop(signal, error)) return false;
        if (signal != SIGTRAP) {
            error =
                "system call " + std::to_string(number) + " in the child stopped with signal " + std::to_string(signal);
            return false;
        }
        if (!get_regs(regs_, error)) return false;
        result = static_cast<std::int64_t>(regs_.rax);
        return true;
    }

    // From here on the child's system calls run from a syscall instruction at `address`.
    bool move_stub(std::uint64_t address, std::string& error) {
        if (!poke(address, kSyscall, error)) return false;
        stub_ = address;
        return true;
    }

    // Runs one instruction from `regs`; a system call it makes stops before the kernel runs it.
    bool step(const user_regs_struct& regs, int& signal, std::string& error) {
        return set_regs(regs, error) && resume(PTRACE_SYSEMU_SINGLESTEP, error) && wait_stop(signal, error);
    }

    // The child's restartable-sequence area: none when its size is 0.
    bool rseq(__ptrace_rseq_configuration& configuration, std::string& error) {
        if (ptrace(PTRACE_GET_RSEQ_CONFIGURATION, pid_, reinterpret_cast<void*>(sizeof configuration),
                   &configuration) == -1) {
            return fail(error, "PTRACE_GET_RSEQ_CONFIGURATION");
        }
        return true;
    }

    bool trap_code(int& code, std::string& error) {
        siginfo_t info;
        if (ptrace(PTRACE_GETSIGINFO, pid_, nullptr, &info) == -1) return fail(error, "PTRACE_GETSIGINFO");
        code = info.si_code;
        return true;
    }

    const user_regs_struct& regs() const { return regs_; }

    bool get_regs(user_regs_struct& regs, std::string& error) {
        if (ptrace(PTRACE_GETREGS, pid_, nullptr, &regs) == -1) return fail(error, "PTRACE_GETREGS");
        return true;
    }

    // Writes a word even into pages the child cannot write itself.
    bool poke(std::uint64_t address, std::uint64_t word, std::string& error) {
        if (ptrace(PTRACE_POKEDATA, pid_, reinterpret_cast<void*>(address), reinterpret_cast<void*>(word)) == -1) {
            return fail(error, "PTRACE_POKEDATA at " + hex(address));
        }
        return true;
    }

    bool read(std::uint64_t address, std::vector<std::uint8_t>& bytes, std::string& error) {
        if (bytes.empty()) return true;
        const iovec local{bytes.data(), bytes.size()};
        const iovec remote{reinterpret_cast<void*>(address), bytes.size()};
        const ssize_t n = process_vm_readv(pid_, &local, 1, &remote, 1, 0);
        if (n == -1) return fail(error, "process_vm_readv at " + hex(address));
        if (static_cast<std::size_t>(n) != bytes.size()) {
            error = "process_vm_readv at " + hex(address) + " read " + std::to_string(n) + " bytes";
            return false;
        }
        return true;
    }

    bool write(std::uint64_t address, const std::vector<std::uint8_t>& bytes, std::string& error) {
        if (bytes.empty()) return true;
        const iovec local{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
        const iovec remote{reinterpret_cast<void*>(address), bytes.size()};
        const ssize_t n = process_vm_writev(pid_, &local, 1, &remote, 1, 0);
        if (n == -1) return fail(error, "process_vm_writev at " + hex(address));
        if (static_cast<std::size_t>(n) != bytes.size()) {
            error = "process_vm_writev at " + hex(address) + " wrote " + std::to_string(n) + " bytes";
            return false;
        }
        return true;
    }

private:
    bool peek(std::uint64_t address, std::uint64_t& word, std::string& error) {
        errno = 0;
        const long value = ptrace(PTRACE_PEEKDATA, pid_, reinterpret_cast<void*>(address), nullptr);
        if (value == -1 && errno != 0) return fail(error, "PTRACE_PEEKDATA at " + hex(address));
        word = static_cast<std::uint64_t>(value);
        return true;
    }

    bool set_regs(const user_regs_struct& regs, std::string& error) {
        if (ptrace(PTRACE_SETREGS, pid_, nullptr, &regs) == -1) return fail(error, "PTRACE_SETREGS");
        return true;
    }

    bool resume(__ptrace_request how, std::string& error) {
        if (ptrace(how, pid_, nullptr, nullptr) == -1) return fail(error, "resuming the child");
        return true;
    }

    // Waits at most kStopTimeout for the child's next stop, looking ever less often.
    bool wait_stop(int& signal, std::string& error) {
        const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
        long pause = 1000;
        for (;;) {
            int status;
            const pid_t found = waitpid(pid_, &status, WNOHANG);
            if (found == -1 && errno != EINTR) return fail(error, "waitpid");
            if (found == pid_) {
                if (WIFSTOPPED(status)) {
                    signal = WSTOPSIG(status);
                    return true;
                }
                reaped_ = true;
                error = WIFEXITED(status) ? "the child exited with status " + std::to_string(WEXITSTATUS(status))
                                          : "the child was killed by signal " + std::to_string(WTERMSIG(status));
                return false;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                error = "the child did not stop within " + std::to_string(kStopTimeout.count()) + " s";
                return false;
            }
            const timespec wait{0, pause};
            if (nanosleep(&wait, nullptr) == -1 && errno != EINTR) return fail(error, "nanosleep");
            pause = std::min(2 * pause, kLongestPause);
        }
    }

    pid_t pid_;
    bool reaped_ = false;
    user_regs_struct regs_{};  // as the child last stopped
    std::uint64_t stub_ = 0;   // a syscall instruction in the child
};

std::string call_error(std::int64_t result) {
    if (result < 0 && result >= -4095) return std::strerror(static_cast<int>(-result));
    return "returned " + hex(static_cast<std::uint64_t>(result));
}

bool map(Tracee& child, const Pages& pages, int protection, std::string& error) {
    std::int64_t result = 0;
    if (!child.call(SYS_mmap,
                    {pages.begin, pages.end - pages.begin, static_cast<std::uint64_t>(protection),
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, ~0ULL, 0},
                    result, error)) {
        return false;
    }
    if (static_cast<std::uint64_t>(result) == pages.begin) return true;
    error = "mapping " + describe(pages) + " in the child: " + call_error(result);
    return false;
}

// The kernel writes a registered restartable-sequence area on every return
// to the child; in the test's memory, it would fault once that is unmapped.
bool unregister_rseq(Tracee& child, std::string& error) {
    __ptrace_rseq_configuration configuration{};
    if (!child.rseq(configuration, error)) return false;
    if (configuration.rseq_abi_size == 0) return true;
    std::int64_t result = 0;
    if (!child.call(SYS_rseq,
                    {configuration.rseq_abi_pointer, configuration.rseq_abi_size, RSEQ_FLAG_UNREGISTER,
                     configuration.signature},
                    result, error)) {
        return false;
    }
    if (result == 0) return true;
    error = "unregistering the child's restartable-sequence area: " + call_error(result);
    return false;
}

bool unmap(Tracee& child, const Pages& pages, std::string& error) {
    if (pages.begin == pages.end) return true;
    std::int64_t result = 0;
    if (!child.call(SYS_munmap, {pages.begin, pages.end - pages.begin}, result, error)) return false;
    if (result == 0) return true;
    error = "unmapping " + describe(pages) + " in the child: " + call_error(result);
    return false;
}

// Leaves the child with the code and the window pages mapped, and nothing
// else below kMappingTop.
bool lay_out(Tracee& child, const Pages& code_pages, const MemoryWindow& memory, const Pages& window_pages,
             std::string& error) {
    const bool has_window = !memory.bytes.empty();
    if (!unregister_rseq(child, error)) return false;
    if (!map(child, code_pages, PROT_READ | PROT_EXEC, error)) return false;
    if (has_window && !map(child, window_pages, PROT_READ | PROT_WRITE, error)) return false;

    // The child's own code goes with the rest: the code pages lend the stub a
    // word until the code takes its place.
    if (!child.move_stub(code_pages.begin, error)) return false;
    Pages kept[2] = {code_pages, window_pages};
    const std::size_t kept_count = has_window ? 2 : 1;
    if (kept_count == 2 && kept[1].begin < kept[0].begin) std::swap(kept[0], kept[1]);
    std::uint64_t from = 0;
    for (std::size_t i = 0; i < kept_count; ++i) {
        if (!unmap(child, {from, kept[i].begin}, error)) return false;
        from = kept[i].end;
    }
    return unmap(child, {from, kMappingTop}, error);
}

// The code, in words from the start of its page, over the stub and over the
// first `written` bytes an earlier step wrote there; the rest of the pages
// stays zero. Sets `written` to the bytes this one wrote.
bool place_code(Tracee& child, const std::vector<std::uint8_t>& code, std::uint64_t rip, const Pages& code_pages,
                std::size_t& written, std::string& error) {
    const std::uint64_t offset = rip - code_pages.begin;
    std::vector<std::uint8_t> image(std::max<std::size_t>((offset + code.size() + 7) & ~std::uint64_t{7}, written));
    std::copy(code.begin(), code.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
    for (std::size_t at = 0; at < image.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, image.data() + at, sizeof word);
        if (!child.poke(code_pages.begin + at, word, error)) return false;
    }
    written = (offset + code.size() + 7) & ~std::uint64_t{7};
    std::vector<std::uint8_t> placed(code.size());
    if (!child.read(rip, placed, error)) return false;
    if (placed != code) {
        error = "the code read back from the child differs from the code written";
        return false;
    }
    return true;
}

// The window over its pages, whose other bytes read as zero again.
bool place_window(Tracee& child, const MemoryWindow& memory, const Pages& window_pages, std::string& error) {
    if (memory.bytes.empty()) return true;
    std::vector<std::uint8_t> image(window_pages.end - window_pages.begin);
    std::copy(memory.bytes.begin(), memory.bytes.end(),
              image.begin() + static_cast<std::ptrdiff_t>(memory.base - window_pages.begin));
    return child.write(window_pages.begin, image, error);
}

bool run(Tracee& child, const ConcreteState& before, const MemoryWindow& memory, ConcreteStep& after,
         std::string& error) {
    user_regs_struct regs = child.regs();
    for (std::size_t i = 0; i < before.gpr.size(); ++i) regs.*kGpr[i] = before.gpr[i];
    regs.rip = before.rip;
    // Only the arithmetic flags: the kernel keeps the others as it requires.
    const unsigned long long arithmetic = kArithmeticFlags;
    regs.eflags = (regs.eflags & ~arithmetic) | (before.flags & arithmetic);
    // Outside a system call, so that the kernel never takes an rax such as
    // -512 for an interrupted call's result and restarts it.
    regs.orig_rax = kNotInSyscall;
    // The test process's thread pointer means nothing in the child.
    regs.fs_base = 0;
    regs.gs_base = 0;

    int signal = 0;
    if (!child.step(regs, signal, error)) return false;
    if (signal == (SIGTRAP | 0x80)) {
        error = "the instruction makes a system call, which is not run";
        return false;
    }
    // The step's own trap is no fault; an int3 traps with another code.
    if (signal == SIGTRAP) {
        int code = 0;
        if (!child.trap_code(code, error)) return false;
        if (code == TRAP_TRACE) signal = 0;
    }
    if (!child.get_regs(regs, error)) return false;
    for (std::size_t i = 0; i < after.state.gpr.size(); ++i) after.state.gpr[i] = regs.*kGpr[i];
    after.state.rip = regs.rip;
    after.state.flags = static_cast<unsigned>(regs.eflags & kArithmeticFlags);
    after.signal = signal;
    after.memory.base = memory.base;
    after.memory.bytes.resize(memory.bytes.size());
    return child.read(memory.base, after.memory.bytes, error);
}

// The pages of the code and of the window, which must be apart and below kMappingTop.
bool pages_for(const std::vector<std::uint8_t>& code, const ConcreteState& before, const MemoryWindow& memory,
               Pages& code_pages, Pages& window_pages, std::string& error) {
    if (code.empty()) {
        error = "no code to run";
        return false;
    }
    if (!pages_of(before.rip, code.size(), code_pages)) {
        error = "the code reaches past " + hex(kMappingTop);
        return false;
    }
    if (!memory.bytes.empty()) {
        if (!pages_of(memory.base, memory.bytes.size(), window_pages)) {
            error = "the memory window reaches past " + hex(kMappingTop);
            return false;
        }
        if (code_pages.begin < window_pages.end && window_pages.begin < code_pages.end) {
            error = "the code and the memory window share a page";
            return false;
        }
    }
    return true;
}

bool same(const Pages& a, const Pages& b) { return a.begin == b.begin && a.end == b.end; }

}  // namespace

struct CpuStepper::Child {
    explicit Child(pid_t pid) : tracee(pid) {}
    Tracee tracee;
    Pages code_pages;
    Pages window_pages;
    std::size_t written = 0;  // bytes of the code pages, from their start, that hold code or the stub
};

CpuStepper::CpuStepper() = default;
CpuStepper::~CpuStepper() = default;

bool CpuStepper::step(const std::vector<std::uint8_t>& code, const ConcreteState& before, const MemoryWindow& memory,
                      ConcreteStep& after, std::string& error) {
    error.clear();
    after = ConcreteStep{};
    Pages code_pages;
    Pages window_pages;
    if (!pages_for(code, before, memory, code_pages, window_pages, error)) return false;
    // Other pages than the last step's: a new child, laid out afresh.
    if (child_ && (!same(child_->code_pages, code_pages) || !same(child_->window_pages, window_pages))) child_.reset();
    if (!child_) {
        const pid_t pid = fork();
        if (pid == -1) return fail(error, "fork");
        if (pid == 0) {
            // Only async-signal-safe calls: the test process may have other threads.
            if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == -1) _exit(errno);
            kill(getpid(), SIGSTOP);
            _exit(0);
        }
        child_ = std::make_unique<Child>(pid);
        child_->code_pages = code_pages;
        child_->window_pages = window_pages;
        child_->written = 8;  // the stub's word
        if (!child_->tracee.start(error) || !lay_out(child_->tracee, code_pages, memory, window_pages, error)) {
            child_.reset();
            return false;
        }
    }
    if (!place_code(child_->tracee, code, before.rip, code_pages, child_->written, error) ||
        !place_window(child_->tracee, memory, window_pages, error) ||
        !run(child_->tracee, before, memory, after, error)) {
        child_.reset();
        return false;
    }
    return true;
}

bool cpu_step(const std::vector<std::uint8_t>& code, const ConcreteState& before, const MemoryWindow& memory,
              ConcreteStep& after, std::string& error) {
    CpuStepper stepper;
    return stepper.step(code, before, memory, after, error);
}

}  // namespace syscall_ret::verify::x86
