// SPDX-License-Identifier: MIT
// Prints, per call, the instructions, memory reads and writes and accessor
// calls of both paths, for the routine and for the hand-written floor, from
// the build of every configure preset: the Release configuration of a
// multi-configuration build, the one configuration of any other. Callgrind
// counts these exactly, whatever the machine's load. A preset not yet built,
// or built with a sanitizer (whose instrumentation callgrind would count
// too), is skipped with a word on standard error.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/callgrind.h"
#include "bench/measured.h"
#include "tests/support/command.h"
#include "verify/rules/routine_facts.h"

namespace {

namespace fs = std::filesystem;

constexpr long kCalls = 1000;

// The configure presets, as `cmake --list-presets` names them.
std::vector<std::string> presets(std::string& error) {
    const CommandResult listed =
        run_command("cd " + shell_quote(SOURCE_DIR) + " && " + shell_quote(CMAKE_COMMAND) + " --list-presets 2>&1");
    std::vector<std::string> names;
    if (listed.status != 0) {
        error = listed.output;
        return names;
    }
    const std::regex name(R"re(^\s+"([^"]+)")re");
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, name)) names.push_back(m[1]);
    }
    if (names.empty()) error = "no configure presets listed";
    return names;
}

// The value of `variable` in a build's CMake cache; empty when it has none.
std::string cached(const fs::path& cache, const std::string& variable) {
    std::ifstream in(cache);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(variable + ":", 0) != 0) continue;
        const auto equals = line.find('=');
        return equals == std::string::npos ? "" : line.substr(equals + 1);
    }
    return "";
}

// The directory, relative to the build's, of a configuration's files: the
// Release one in a multi-configuration build.
std::string configuration_dir(const fs::path& cache) {
    return cached(cache, "CMAKE_CONFIGURATION_TYPES").empty() ? "" : "Release";
}

struct Measured {
    const char* name;
    std::string entry;
    std::set<std::string> functions;
};

// The rows of one build; `width` is that of the column of builds' names.
bool print_rows(const std::string& preset, int width, const std::vector<Measured>& routines, const fs::path& driver) {
    for (const Measured& m : routines) {
        for (const char* path : measured::kPaths) {
            std::string error;
            const callgrind::Cost cost =
                callgrind::run({driver.string(), m.name, path, std::to_string(kCalls)}, m.functions, m.entry, error);
            const callgrind::PerCall per =
                callgrind::per_call(cost, syscall_ret::verify::syscall_ret_facts().accessor, error);
            if (!error.empty()) {
                std::fprintf(stderr, "%s %s %s: %s\n", preset.c_str(), m.name, path, error.c_str());
                return false;
            }
            std::printf("%-*s %-10s %-8s %12.2f %8.2f %8.2f %15.2f\n", width, preset.c_str(), m.name, path,
                        per.instructions, per.reads, per.writes, per.callee_calls);
        }
    }
    return true;
}

}  // namespace

int main() {
    std::string error;
    const std::vector<std::string> names = presets(error);
    if (!error.empty()) {
        std::fprintf(stderr, "cmake --list-presets: %s\n", error.c_str());
        return 1;
    }

    // The builds' column as wide as the longest preset's name.
    std::size_t width = std::string("build").size() + 1;
    for (const std::string& preset : names) width = std::max(width, preset.size() + 1);
    std::printf("%-*s %-10s %-8s %12s %8s %8s %15s\n", static_cast<int>(width), "build", "routine", "path",
                "instructions", "reads", "writes", "accessor calls");
    int counted = 0;
    for (const std::string& preset : names) {
        // Every preset builds in build/<preset>.
        const fs::path build = fs::path(SOURCE_DIR) / "build" / preset;
        const fs::path cache = build / "CMakeCache.txt";
        if (!fs::exists(cache)) {
            std::fprintf(stderr, "%s: not configured, skipped\n", preset.c_str());
            continue;
        }
        if (cached(cache, "CMAKE_CXX_FLAGS").find("-fsanitize") != std::string::npos) {
            std::fprintf(stderr, "%s: a sanitizer build, skipped\n", preset.c_str());
            continue;
        }
        const std::string config = configuration_dir(cache);
        const fs::path driver = build / "bench" / config / "syscall_ret_call_cost_driver";
        const fs::path archive = build / "syscall" / config / "libsyscall_ret.a";
        if (!fs::exists(driver) || !fs::exists(archive)) {
            std::fprintf(stderr, "%s: %s not built, skipped\n", preset.c_str(), driver.c_str());
            continue;
        }

        const syscall_ret::verify::RoutineFacts& facts = syscall_ret::verify::syscall_ret_facts();
        const std::vector<Measured> routines = {
            {measured::kRoutine, facts.symbol, callgrind::section_functions(archive, facts.section, error)},
            {measured::kFloor, measured::kFloorSymbol, {measured::kFloorSymbol}},
        };
        if (!error.empty()) {
            std::fprintf(stderr, "%s: %s\n", archive.c_str(), error.c_str());
            return 1;
        }
        if (!print_rows(preset, static_cast<int>(width), routines, driver)) return 1;
        ++counted;
    }
    return counted > 0 ? 0 : 1;
}
