// SPDX-License-Identifier: MIT
#include "bench/callgrind.h"

#include <elf.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/command.h"
#include "verify/elf/elf_view.h"

namespace callgrind {

namespace {

// Searching backwards from position 0 can match only at the very start, so a `cfn=` line is never
// taken for an `fn=` line.
bool starts_with(const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; }

// A cost line starts with its position: a number, or a relative one.
bool cost_line(const std::string& line) {
    // The empty test comes first because line[0] must be a real character, and the cast is there
    // because isdigit is undefined for a negative char.
    return !line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '+' || line[0] == '-');
}

}  // namespace

// In callgrind's output a `calls=` line is followed by one cost line, the
// inclusive cost of that call, which belongs to the callee and is skipped.
// A cost line leaves out trailing events that are zero.
Cost read(std::istream& output, const std::set<std::string>& functions, const std::string& entry, std::string& error) {
    Cost cost;
    std::vector<std::string> events;
    // Both names carry over from line to line: `fn` owns the cost lines that follow it, `callee`
    // is the target of the next `calls=` line.
    std::string fn;
    std::string callee;
    bool inclusive_line = false;
    for (std::string line; std::getline(output, line);) {
        if (starts_with(line, "events:")) {
            std::istringstream names(line.substr(7));
            for (std::string e; names >> e;) events.push_back(e);
        } else if (starts_with(line, "fn=")) {
            fn = line.substr(3);
        } else if (starts_with(line, "cfn=")) {
            callee = line.substr(4);
        } else if (starts_with(line, "calls=")) {
            // stol stops at the first space, so `calls=3 120` gives 3 and the target's position is
            // ignored.
            const long calls = std::stol(line.substr(6));
            // Entries count from any caller, since the entry is usually called from outside
            // `functions`; calls per callee count only when the caller is inside.
            if (callee == entry) cost.entries += calls;
            if (functions.count(fn)) cost.calls[callee] += calls;
            inclusive_line = true;
        } else if (cost_line(line)) {
            if (inclusive_line) {
                inclusive_line = false;
                continue;
            }
            if (!functions.count(fn)) continue;
            std::istringstream values(line);
            std::string position;
            values >> position;
            for (const std::string& event : events) {
                long v = 0;
                // With events `Ir Dr Dw`, the line `12 5 1` adds 5 instructions and 1 read, then
                // stops here: the missing Dw counts as zero.
                if (!(values >> v)) break;
                if (event == "Ir") cost.instructions += v;
                if (event == "Dr") cost.reads += v;
                if (event == "Dw") cost.writes += v;
            }
        }
    }
    // A file that could not be opened ends here too, as its stream yields no lines.
    if (events.empty()) error = "no callgrind events";
    return cost;
}

Cost run(const std::vector<std::string>& argv, const std::set<std::string>& functions, const std::string& entry,
         std::string& error) {
    static int runs = 0;
    // The process id separates concurrent processes and the counter separates runs within one, so
    // no run reads another's output.
    const std::filesystem::path out = std::filesystem::temp_directory_path() /
                                      ("callgrind." + std::to_string(getpid()) + "." + std::to_string(runs++));
    // Names and positions uncompressed, as read() reads them; the cache
    // simulation adds the data reads and writes.
    std::string command =
        "valgrind --tool=callgrind --cache-sim=yes --demangle=no --compress-strings=no --compress-pos=no"
        " --callgrind-out-file=" +
        shell_quote(out.string());
    for (const std::string& arg : argv) command.append(" ").append(shell_quote(arg));
    const CommandResult result = run_command(command + " 2>&1");

    Cost cost;
    // Valgrind passes on the program's own exit status, so a program that reports failure is an
    // error here as well, and its counts are not read.
    if (result.status != 0) {
        error = "exit status " + std::to_string(result.status) + " of " + command + ":\n" + result.output;
    } else {
        std::ifstream in(out);
        cost = read(in, functions, entry, error);
        if (!error.empty()) error += " in " + out.string();
    }
    std::remove(out.c_str());
    return cost;
}

PerCall per_call(const Cost& cost, const std::string& callee, std::string& error) {
    if (cost.entries == 0) {
        error = "the entry function was never called";
        return {};
    }
    // A callee that was never called has no map entry and yields 0. As an example, 3000
    // instructions over 1000 entries give 3.0 per call.
    const auto calls = cost.calls.find(callee);
    const auto entries = static_cast<double>(cost.entries);
    return {static_cast<double>(cost.instructions) / entries, static_cast<double>(cost.reads) / entries,
            static_cast<double>(cost.writes) / entries,
            calls == cost.calls.end() ? 0.0 : static_cast<double>(calls->second) / entries};
}

std::set<std::string> section_functions(const std::string& path, const std::string& section, std::string& error) {
    const syscall_ret::verify::ElfView elf = syscall_ret::verify::read_elf(path, error);
    std::set<std::string> names;
    for (const syscall_ret::verify::ElfSymbol& s : elf.symbols) {
        // Binding is not checked, so a local helper placed in the section is counted along with
        // the global function it serves.
        if (s.type == STT_FUNC && elf.section_name(s) == section) names.insert(s.name);
    }
    return names;
}

}  // namespace callgrind
