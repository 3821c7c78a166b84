// SPDX-License-Identifier: MIT
#include "verify/command/options.h"

#include <elf.h>

#include <sstream>

namespace syscall_ret::verify {

// Turns the command's arguments into a CommandLine in one pass from left to right, and holds the
// text printed for help and after a usage error. Each argument is compared with the known options
// in turn; an option with a value takes the argument after it, and marks_named() reads the value
// of --marks. Failure is an empty result with `error` set. A missing object is no failure here:
// the caller tests for it, after it has acted on `help`. The rule that ties --translated and
// --strict to --callers waits until the pass is over, so the options may come in any order.
const char kUsage[] =
    "usage: syscall-ret-verify [--compiler COMPILER] [--no-ceilings] [--debug-dir DIR]\n"
    "                          [--marks MARKS] [--no-unwind-tables] [--stats]\n"
    "                          [--callers [--translated NAME]... [--strict]] OBJECT\n"
    "  OBJECT          the routine's object, an archive that holds it, or a linked\n"
    "                  module: a shared object, an executable, a static-pie\n"
    "  --compiler      the compiler the build made it with, which decides the ceilings\n"
    "                  (gcc or GNU, clang or Clang, or a command such as g++-14);\n"
    "                  without, the object's .comment section names it, or in a\n"
    "                  module the routine's compilation unit or the module's .comment\n"
    "  --debug-dir     where a stripped module's debug file is found by its build-id,\n"
    "                  as DIR/.build-id/xx/rest.debug (default /usr/lib/debug)\n"
    "  --no-ceilings   an object no compiler made (hand-written assembly): print the\n"
    "                  paths' figures, hold them to no compiler's ceiling\n"
    "  --marks MARKS   the control-flow protection marks the build asked for, which\n"
    "                  the object must carry exactly: none, ibt, shstk or ibt,shstk;\n"
    "                  a module, where it carries any, and its routine an endbr64\n"
    "                  for ibt; without, it may carry any\n"
    "  --no-unwind-tables\n"
    "                  the build ships no unwind tables: the object must carry no\n"
    "                  .eh_frame, instead of proving it\n"
    "  --stats         print what the check did: files read, code finds, explorations,\n"
    "                  instructions run and solver queries\n"
    "  --callers       in a linked module, walk every system call's raw result to\n"
    "                  the routine, and report each site's class\n"
    "  --translated NAME\n"
    "                  a site the library translates itself, by its function, the\n"
    "                  inlined function it lies in, its system call or its address\n"
    "                  (0x...); once for each\n"
    "  --strict        with --callers, a site the walk cannot decide breaks a rule\n";

namespace {

// "none", "ibt", "shstk", "ibt,shstk" (in either order).
std::optional<std::uint32_t> marks_named(const std::string& text) {
    // A present 0 is not the same as no value: it asks for an object without marks, where an unset
    // x86_features accepts any.
    if (text == "none") return 0;
    std::uint32_t marks = 0;
    std::stringstream list(text);
    for (std::string mark; std::getline(list, mark, ',');) {
        const std::uint32_t bit = mark == "ibt"     ? GNU_PROPERTY_X86_FEATURE_1_IBT
                                  : mark == "shstk" ? GNU_PROPERTY_X86_FEATURE_1_SHSTK
                                                    : 0;
        // An unknown or empty name gives bit 0, and a repeated one finds its bit already set: in
        // "ibt,ibt" the second is refused.
        if (bit == 0 || (marks & bit) != 0) return std::nullopt;
        marks |= bit;
    }
    // Empty text yields no piece, so the loop never ran. Without this test it would read as
    // "none".
    if (marks == 0) return std::nullopt;
    return marks;
}

}  // namespace

std::optional<CommandLine> parse_command_line(const std::vector<std::string>& args, std::string& error) {
    CommandLine line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The bound on `i` keeps ++i inside `args`. Where the option comes last, the test fails
        // and the argument falls through to the "unexpected argument" branch. The value is taken
        // as it stands, even if it begins with a dash.
        if (arg == "--compiler" && i + 1 < args.size()) {
            line.options.compiler = args[++i];
        } else if (arg == "--debug-dir" && i + 1 < args.size()) {
            line.options.debug_dir = args[++i];
        } else if (arg == "--no-ceilings") {
            line.options.ceilings = false;
        } else if (arg == "--marks" && i + 1 < args.size()) {
            line.options.x86_features = marks_named(args[++i]);
            if (!line.options.x86_features) {
                // `i` has moved on to the value by now, so the message names the marks and not the
                // option.
                error = "no marks are named " + args[i];
                return std::nullopt;
            }
        } else if (arg == "--no-unwind-tables") {
            line.options.unwind_tables = false;
        } else if (arg == "--callers") {
            line.options.callers = true;
        } else if (arg == "--translated" && i + 1 < args.size()) {
            // Collected, where a repeated --compiler or --debug-dir replaces the value before it.
            line.options.translated.push_back(args[++i]);
        } else if (arg == "--strict") {
            line.options.strict = true;
        } else if (arg == "--stats") {
            line.stats = true;
        } else if (arg == "--help") {
            // The pass goes on, so a bad argument after --help is still an error.
            line.help = true;
        } else if (arg.rfind("-", 0) == 0 || line.object) {
            // Reached by an unknown option, by a known one whose value is missing, and by a second
            // object. An object whose name begins with a dash needs a path before it, such as
            // ./-a.o.
            error = "unexpected argument " + arg;
            return std::nullopt;
        } else {
            line.object = arg;
        }
    }
    if (!line.options.callers && (line.options.strict || !line.options.translated.empty())) {
        error = "--translated and --strict go with --callers";
        return std::nullopt;
    }
    return line;
}

}  // namespace syscall_ret::verify
