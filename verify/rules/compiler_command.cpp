// SPDX-License-Identifier: MIT
#include "verify/rules/compiler_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <sstream>

// Asks a compiler command what it is by having it preprocess an empty C input and print its
// predefined macros. compiler_asked passes the command to predefined_macros, which spawns it with
// a pipe as standard output, reads to end of file and then reaps the child. One deadline covers
// the reading and the wait for the exit, and text comes back only after an exit with status 0.
// compiler_asked then looks for marker macros in that text and turns them into "gcc", "clang" or
// none.
extern char** environ;

namespace syscall_ret::verify {

namespace {

// What a compiler's macro list may take: GCC's and clang's are under 20 KiB.
constexpr std::size_t kOutputLimit = 1 << 20;
constexpr long kTimeLimitMs = 10'000;

// The monotonic clock keeps a change of the wall clock from stretching or cutting the deadline. 2
// s and 345,678,901 ns give 2345.
long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1'000'000L;
}

// The standard output of `command -E -dM -x c /dev/null`, its input and
// errors /dev/null; none when it cannot be run, fails, or passes the limits.
std::optional<std::string> predefined_macros(const std::string& command) {
    int out[2];
    // O_CLOEXEC keeps both pipe ends from leaking into the child; the copy that adddup2 makes as
    // its standard output stays open there.
    if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::array<std::string, 6> words{command, "-E", "-dM", "-x", "c", "/dev/null"};
    std::array<char*, 7> argv{};
    // argv points into `words`, which must outlive the spawn; the seventh pointer stays null and
    // ends the list.
    for (std::size_t i = 0; i < words.size(); ++i) argv[i] = words[i].data();
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, command.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading: while it is open, the pipe never
    // reports end of file and the loop would wait out its time.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return std::nullopt;
    }
    std::string text;
    bool within = true;
    const long deadline = now_ms() + kTimeLimitMs;
    for (;;) {
        // Counted anew each round, so a child that trickles output gains no time.
        const long left = deadline - now_ms();
        pollfd p{out[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            within = false;
            break;
        }
        char buffer[4096];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        // At end of file `within` stays true, and the exit status decides below.
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kOutputLimit) {
            within = false;
            break;
        }
    }
    close(out[0]);
    // Its end, within what is left of the time; else it is stopped.
    int status = 0;
    pid_t ended = 0;
    // A child may close its output and run on, so its exit is polled about every millisecond up to
    // the same deadline. After a broken limit the loop is skipped and `ended` stays 0, which leads
    // to the kill.
    while (within && (ended = waitpid(child, &status, WNOHANG)) == 0 && now_ms() < deadline) {
        const timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
    if (ended != child) {
        within = false;
        kill(child, SIGKILL);
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!within || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::string> compiler_asked(const std::string& command) {
    if (command.empty()) return std::nullopt;
    const std::optional<std::string> macros = predefined_macros(command);
    if (!macros) return std::nullopt;
    bool clang = false, gnu = false, other = false;
    std::istringstream lines(*macros);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string define, name;
        words >> define >> name;
        if (define != "#define") continue;
        if (name == "__clang__") clang = true;
        if (name == "__GNUC__") gnu = true;
        // Compilers that call themselves GNU C too.
        if (name == "__INTEL_COMPILER" || name == "__INTEL_LLVM_COMPILER" || name == "__NVCOMPILER" ||
            name == "__PGI" || name == "__ibmxl__" || name == "__LCC__")
            other = true;
    }
    // The order matters: clang defines __GNUC__ as well, so `gnu` alone means gcc, and another
    // vendor's macro overrides both.
    if (other) return std::nullopt;
    if (clang) return "clang";
    if (gnu) return "gcc";
    return std::nullopt;
}

}  // namespace syscall_ret::verify
