// SPDX-License-Identifier: MIT
// The routine built as a library build would build it, by README.md's
// commands for a build without CMake, under each flag set a library build may
// pass (build type None: the set is all there is), with GCC and clang: the
// object contract and the translation proof, as syscall-ret-verify checks
// them with the ceilings of the compiler that built it, must come out as
// docs/flags.md's table says, row by row and compiler by compiler.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/processors.h"
#include "tests/support/readme_build.h"
#include "verify/command/check_object.h"
#include "verify/elf/elf_view.h"
#include "verify/report/violation.h"
#include "verify/rules/routine_facts.h"

namespace {

using namespace syscall_ret::verify;
using namespace syscall_ret::testing_support;

// The table's rows, in its order: what a debug or profiling build passes, what
// asks the compiler for code of another shape, the hardening flags, and what
// adds sections or notes of the build's own.
constexpr const char* kFlagSets[] = {
    "",
    "-O0",
    "-Og",
    "-O1",
    "-O1 -fno-optimize-sibling-calls",
    "-O3",
    "-Os",
    "-fno-omit-frame-pointer -mno-omit-leaf-frame-pointer",
    "-pg",
    "-pg -mfentry",
    "-finstrument-functions",
    "--coverage",
    "-fsplit-stack",
    "-mstackrealign",
    "-fno-ident",
    "-fno-asynchronous-unwind-tables -fno-unwind-tables",
    "-flto",
    "-flto=auto -ffat-lto-objects",
    "-flto=thin",
    "-fpatchable-function-entry=5,2",
    "-fzero-call-used-regs=used-gpr",
    "-fzero-call-used-regs=all",
    "-mfunction-return=thunk",
    "-mfunction-return=thunk-extern",
    "-mindirect-branch=thunk",
    "-mharden-sls=all",
    "-mcmodel=medium",
    "-mcmodel=large",
    "-fcf-protection=branch",
    "-fcf-protection=return",
    "-fcf-protection=full",
    "-fcf-protection=full -mmanual-endbr",
    "-fsanitize=fuzzer-no-link",
    "-fsanitize-coverage=trace-pc",
    "-fsanitize-coverage=trace-pc-guard",
    "-fsanitize-coverage=trace-cmp",
    "-mspeculative-load-hardening",
    "-fharden-compares -fharden-conditional-branches",
    "-fprofile-instr-generate",
    "-fprofile-generate",
    "-fsanitize=memory",
    "-fstack-protector-all -fstack-clash-protection",
    "-nostdinc -ffreestanding",
    "-fsanitize=address",
    "-fsanitize=undefined",
    "-fsanitize=thread",
    "-fsanitize=integer",
    "-fsanitize=kcfi",
    "-g -gz",
    "-g -gz=zstd",
    "-g3",
    "-frecord-gcc-switches",
    "-mretpoline",
    "-mretpoline -g",
    "-Wa,-mx86-used-note=yes",
    "-Wa,--generate-missing-build-notes=yes",
    "-g -fno-asynchronous-unwind-tables -fno-unwind-tables",
    "-g -gz -fno-asynchronous-unwind-tables -fno-unwind-tables",
};

// The table's compiler columns: the GCC and clang of Debian 12 and 13. Those
// on PATH are built with; the others' cells are another release's to check.
constexpr const char* kCompilers[] = {"g++-12", "g++-14", "clang++-14", "clang++-19"};
constexpr char kDocument[] = "docs/flags.md";
constexpr char kTableMarker[] = "<!-- library flags -->";
constexpr char kNone[] = "(none)";

std::string trimmed(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
    return s;
}

// "4, 12" for a set the routine keeps its contract and proof under (with
// "IBT" and "SHSTK" for the marks the object carries), "refused" for one the
// compiler itself does not take, "fails: <rules>" otherwise.
struct Cell {
    std::string text;
    std::vector<std::string> problems;  // what the broken rules said
};

std::string paths(const std::vector<long>& counts) {
    std::string out;
    for (const long n : counts) out += (out.empty() ? "" : " and ") + std::to_string(n);
    return out.empty() ? "-" : out;
}

// The one step a row takes per compiler: build the object and check it.
Cell build_and_check(const std::string& compiler, const std::string& flags) {
    const ReadmeBuild build(compiler, flags);
    if (!build.error().empty()) {
        // A flag the compiler does not take at all refuses an empty file too;
        // one it takes must never stop the routine from compiling.
        const CommandResult empty =
            run_command(shell_quote(compiler) + " " + flags + " -x c++ -c /dev/null -o /dev/null 2>&1");
        if (empty.status != 0) return {"refused", {}};
        return {"fails: compile", {build.error()}};
    }
    VerifyOptions options;
    options.compiler = compiler;
    // A set that ships no unwind tables, as the README's commands read it
    // (the last of each pair decides; UnwindChoice holds the rule to the C
    // compilers'): told to the verifier, as syscall_ret_verify() tells it.
    std::istringstream words(flags);
    bool asynchronous = true, synchronous = false, exceptions = false;
    for (std::string w; words >> w;) {
        if (w.size() < 2) continue;
        const bool on = w.rfind("-fno-", 0) != 0;
        const std::string what = w.substr(on ? 2 : 5);
        if (what == "asynchronous-unwind-tables") asynchronous = on;
        if (what == "unwind-tables") synchronous = on;
        if (what == "exceptions") exceptions = on;
    }
    options.unwind_tables = asynchronous || synchronous || exceptions;
    const Verdict verdict = check_object(build.object(), syscall_ret_facts(), options);
    if (!verdict.error.empty()) return {"fails: unchecked", {verdict.error}};
    if (!verdict.broken.empty()) {
        std::vector<std::string> rules, problems;
        for (const Violation& v : verdict.broken) {
            const std::string rule = rule_heading(v.rule);
            if (std::find(rules.begin(), rules.end(), rule) == rules.end()) rules.push_back(rule);
            problems.push_back(describe(v));
        }
        std::string text = "fails: ";
        for (std::size_t i = 0; i < rules.size(); ++i) text += (i == 0 ? "" : ", ") + rules[i];
        return {text, problems};
    }
    std::vector<long> success, failure;
    for (const ProvedPath& p : verdict.paths) (p.failure ? failure : success).push_back(p.instructions);
    std::string text = paths(success) + ", " + paths(failure);
    std::string error;
    const ElfView elf = read_elf(build.object(), error);
    if (!error.empty()) return {"fails: unread", {error}};
    if ((elf.x86_features & GNU_PROPERTY_X86_FEATURE_1_IBT) != 0) text += " IBT";
    if ((elf.x86_features & GNU_PROPERTY_X86_FEATURE_1_SHSTK) != 0) text += " SHSTK";
    return {text, {}};
}

// docs/flags.md's rows: the flag set, the prose, and a cell per compiler column.
struct DocRow {
    std::string flags;
    std::string prose;
    std::vector<std::string> cells;
};

std::vector<std::string> columns(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line.substr(1));
    for (std::string c; std::getline(in, c, '|');) out.push_back(trimmed(c));
    return out;
}

// The flag set of a row's first column, `-O2` or (none).
std::string row_flags(const std::string& column) {
    if (column == kNone) return "";
    return column.size() >= 2 && column.front() == '`' && column.back() == '`' ? column.substr(1, column.size() - 2)
                                                                               : column;
}

std::vector<DocRow> doc_rows(std::vector<std::string>& header) {
    std::istringstream table(document_after(kDocument, kTableMarker));
    std::vector<DocRow> rows;
    int line_number = 0;
    for (std::string line; std::getline(table, line); ++line_number) {
        const std::vector<std::string> c = columns(line);
        if (line_number == 0) header = c;
        if (line_number < 2 || c.size() < 2) continue;
        rows.push_back({row_flags(c[0]), c[1], {c.begin() + 2, c.end()}});
    }
    return rows;
}

std::string major_version(const std::string& compiler) {
    std::string v = run_command(shell_quote(compiler) + " -dumpversion").output;
    return trimmed(v.substr(0, v.find('.')));
}

// The rows' flags as the first column shows them.
std::string shown(const std::string& flags) { return flags.empty() ? kNone : "`" + flags + "`"; }

TEST(LibraryFlags, EveryFlagSetDoesWhatTheTableSays) {
    std::vector<std::string> header;
    const std::vector<DocRow> rows = doc_rows(header);
    std::vector<std::string> expected_header = {"flag set", "what the routine does"};
    for (const char* compiler : kCompilers) expected_header.push_back(compiler);
    ASSERT_EQ(header, expected_header) << kDocument << ": the table after " << kTableMarker;
    std::vector<std::string> wanted, found;
    for (const char* flags : kFlagSets) wanted.push_back(flags);
    for (const DocRow& r : rows) found.push_back(r.flags);
    ASSERT_EQ(found, wanted) << kDocument << ": the table's flag sets are not the test's";

    // The compilers on PATH; the release's own g++ and clang++ must be among them.
    std::vector<std::string> present;
    for (const char* compiler : kCompilers) present.push_back(on_path(compiler));
    for (const char* release : {"g++", "clang++"}) {
        const std::string path = on_path(release);
        ASSERT_NE(path, "") << release << " is not on PATH";
        bool column = false;
        for (std::size_t i = 0; i < present.size(); ++i) {
            const std::string name = kCompilers[i];
            column |= !present[i].empty() && name.rfind(release, 0) == 0 &&
                      name.substr(std::string(release).size() + 1) == major_version(path);
        }
        EXPECT_TRUE(column) << "this release's " << release << " " << major_version(path) << " has no column in "
                            << kDocument;
    }

    // Every row with every compiler on PATH, a few at a time.
    struct Job {
        std::size_t row, compiler;
        Cell cell;
    };
    std::vector<Job> jobs;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t c = 0; c < present.size(); ++c) {
            if (!present[c].empty()) jobs.push_back({r, c, {}});
        }
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < std::max(2U, usable_processors() / 2); ++w) {
        workers.emplace_back([&] {
            for (std::size_t j; (j = next++) < jobs.size();) {
                jobs[j].cell = build_and_check(present[jobs[j].compiler], kFlagSets[jobs[j].row]);
            }
        });
    }
    for (std::thread& t : workers) t.join();

    // The table as measured here, the cells of compilers not on PATH as they stand.
    std::vector<DocRow> measured = rows;
    for (const Job& j : jobs) {
        const DocRow& doc = rows[j.row];
        const std::string documented = j.compiler < doc.cells.size() ? doc.cells[j.compiler] : "";
        measured[j.row].cells.resize(std::size(kCompilers));
        measured[j.row].cells[j.compiler] = j.cell.text;
        std::string said;
        for (const std::string& p : j.cell.problems) said += "\n  " + p;
        EXPECT_EQ(j.cell.text, documented) << kCompilers[j.compiler] << " " << shown(doc.flags) << said;
    }
    std::ostringstream table;
    table << "| flag set | what the routine does |";
    for (const char* compiler : kCompilers) table << " " << compiler << " |";
    table << "\n| --- | --- |";
    for (std::size_t i = 0; i < std::size(kCompilers); ++i) table << " --- |";
    table << "\n";
    for (const DocRow& r : measured) {
        table << "| " << shown(r.flags) << " | " << r.prose << " |";
        for (const std::string& c : r.cells) table << " " << c << " |";
        table << "\n";
    }
    std::filesystem::create_directories(std::filesystem::path(LIBRARY_FLAGS_TABLE).parent_path());
    std::ofstream(LIBRARY_FLAGS_TABLE) << table.str();
    std::cout << "the table as measured here: " << LIBRARY_FLAGS_TABLE << "\n";
}

}  // namespace
