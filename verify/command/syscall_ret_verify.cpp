// SPDX-License-Identifier: MIT
// syscall-ret-verify: checks the routine's object as a build made it, by the
// object contract and the translation proof, or the routine in a linked
// module as it ships, and prints each path's figures.
// Exits 0 when every rule holds, 1 naming each broken rule, 2 on a usage or
// read error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "verify/command/check_object.h"
#include "verify/command/options.h"
#include "verify/report/hex.h"
#include "verify/report/violation.h"
#include "verify/rules/routine_facts.h"

namespace {

using namespace syscall_ret::verify;

int usage(const std::string& problem) {
    std::fprintf(stderr, "syscall-ret-verify: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

std::string inputs(const InputRange& r) {
    switch (r.kind) {
        case InputRange::range: return "raw " + hex(r.least) + " to " + hex(r.most);
        case InputRange::none: return "no input";
        case InputRange::unknown: break;
    }
    return "unknown inputs";
}

void print_path(const ProvedPath& p) {
    std::printf("%s path: %ld instructions, %ld stack writes, %s\n", p.failure ? "failure" : "success", p.instructions,
                p.stack_writes, inputs(p.inputs).c_str());
}

// Each site, then how many of each class; undecided sites are unchecked.
void print_callers(const CallersReport& report) {
    std::printf("callers: %zu system-call sites\n", report.found);
    std::size_t counts[6] = {};
    for (const CallerSite& site : report.sites) {
        std::printf("site %s\n", describe(site).c_str());
        ++counts[static_cast<unsigned>(site.kind)];
    }
    if (report.sites.size() < report.found) std::printf("%zu sites not walked\n", report.found - report.sites.size());
    std::printf("callers: ");
    for (unsigned k = 0; k < 6; ++k) {
        std::printf("%s%zu %s", k == 0 ? "" : ", ", counts[k], class_name(static_cast<SiteClass>(k)));
    }
    std::printf("%s\n", counts[static_cast<unsigned>(SiteClass::undecided)] != 0 ? " (undecided: unchecked)" : "");
}

}  // namespace

namespace {

int verify(int argc, char** argv) {
    std::string error;
    const auto line = parse_command_line({argv + 1, argv + argc}, error);
    if (!line) return usage(error);
    if (line->help) {
        std::printf("%s", kUsage);
        return 0;
    }
    if (!line->object) return usage("no object given");

    const Verdict verdict = check_object(*line->object, syscall_ret_facts(), line->options);
    if (!verdict.error.empty()) {
        std::fprintf(stderr, "syscall-ret-verify: %s\n", verdict.error.c_str());
        return 2;
    }
    std::printf("%s", verdict.object.c_str());
    if (verdict.ceilings) {
        std::printf(": %s, ceilings: success %ld instructions, failure %ld instructions and %ld stack writes\n",
                    verdict.compiler.c_str(), verdict.ceilings->success_instructions,
                    verdict.ceilings->failure_instructions, verdict.ceilings->failure_stack_writes);
    } else {
        std::printf(": no ceilings\n");
    }
    if (!verdict.compiler_from.empty()) std::printf("compiler: %s\n", verdict.compiler_from.c_str());
    for (const ProvedPath& p : verdict.paths) print_path(p);
    if (verdict.callers) print_callers(*verdict.callers);
    if (line->stats) std::printf("work: %s\n", describe(verdict.work).c_str());
    for (const Violation& v : verdict.broken) std::printf("broken: %s\n", describe(v).c_str());
    if (!verdict.broken.empty()) {
        std::uint64_t broken = 0;  // those a count stands for among them
        for (const Violation& v : verdict.broken) broken += v.more != 0 ? v.more : 1;
        std::printf("%llu broken\n", static_cast<unsigned long long>(broken));
        return 1;
    }
    std::printf("every rule holds\n");
    return 0;
}

}  // namespace

// The process's end frees what the solvers made: cvc5 tears down every term
// of the thread's at its exit, which costs a tenth of the check.
int main(int argc, char** argv) {
    const int status = verify(argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
