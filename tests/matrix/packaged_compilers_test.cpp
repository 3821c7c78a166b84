// SPDX-License-Identifier: MIT
// The routine as every compiler this Debian release packages builds it, at
// each optimization level a library build may use, compiled by the README's
// own commands for a build without CMake: each object must keep the object
// contract and pass the machine-code proof, and docs/compilers.md's table of their
// per-path instruction counts must be this machine's.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/readme_build.h"
#include "verify/command/check_object.h"
#include "verify/elf/elf_view.h"
#include "verify/report/violation.h"
#include "verify/rules/routine_facts.h"

namespace {

using namespace syscall_ret::verify;
using namespace syscall_ret::testing_support;

constexpr const char* kLevels[] = {"-O2", "-O3", "-Os", "-O2 -fcf-protection"};
constexpr char kCfProtection[] = "-fcf-protection";
constexpr char kTableMarker[] = "<!-- packaged compilers: Debian ";  // then the release, and " -->"
constexpr char kTables[] = "docs/compilers.md";                      // holds the tables

struct Combination {
    std::string package;   // as tools/packaged-compilers lists it
    std::string compiler;  // the C++ compiler it installs
    std::string level;
};

// g++-N installs g++-N, clang-N installs clang++-N.
std::string compiler_of(const std::string& package) {
    const std::string clang = "clang-";
    return package.rfind(clang, 0) == 0 ? "clang++-" + package.substr(clang.size()) : package;
}

std::vector<std::string> packages() {
    std::istringstream in(PACKAGED_COMPILERS);
    std::vector<std::string> out;
    for (std::string p; in >> p;) out.push_back(p);
    return out;
}

std::vector<Combination> combinations() {
    std::vector<Combination> out;
    for (const std::string& p : packages()) {
        for (const char* level : kLevels) out.push_back({p, compiler_of(p), level});
    }
    return out;
}

void PrintTo(const Combination& c, std::ostream* os) { *os << c.compiler << " " << c.level; }

// "clangxx14_O2_fcf_protection": the compiler and the level, as a test name.
std::string test_name(const Combination& c) {
    std::string name;
    for (const char ch : c.compiler + " " + c.level) {
        if (ch == '+')
            name += 'x';
        else if (ch == ' ')
            name += '_';
        else if (std::isalnum(static_cast<unsigned char>(ch)))
            name += ch;
        else if (ch == '-' && !name.empty() && name.back() != '_')
            name += '_';
    }
    return name;
}

std::string version_of(const Combination& c, const std::string& compiler) {
    const bool gcc = c.compiler.rfind("g++", 0) == 0;
    // clang before 15 knows no -dumpfullversion; GCC's -dumpversion gives the major version only.
    const CommandResult r = run_command(shell_quote(compiler) + (gcc ? " -dumpfullversion" : " -dumpversion"));
    std::string v = r.output;
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
    return r.status == 0 ? v : "";
}

// What one compiler made of the routine at one level, and what is wrong with it.
struct Outcome {
    std::string version;
    std::vector<long> success;  // instructions on each success path
    std::vector<long> failure;  // and on each failure path
    PathCeilings ceilings{};    // what the README promises for its compiler and level
    std::vector<std::string> problems;
    std::vector<std::string> failed;  // the checks that found them: contract rules, "proof", ...
};

void problem(Outcome& o, const std::string& check, const std::string& what) {
    o.problems.push_back(what);
    if (o.failed.empty() || o.failed.back() != check) o.failed.push_back(check);
}

Outcome build_and_check(const Combination& c, const std::string& compiler) {
    const RoutineFacts& facts = syscall_ret_facts();
    Outcome o;
    o.version = version_of(c, compiler);
    if (o.version.empty()) {
        problem(o, "version", compiler + " does not say its version");
        return o;
    }
    const ReadmeBuild build(compiler, c.level);
    if (!build.error().empty()) {
        problem(o, "compile", build.error());
        return o;
    }
    std::string error;
    const ElfView elf = read_elf(build.object(), error);
    if (!error.empty()) {
        problem(o, "compile", error);
        return o;
    }

    // The object is the compiler's: it signs its version in .comment.
    const ElfSection* comment = elf.section_named(".comment");
    const std::string signature = comment != nullptr ? std::string(comment->bytes.begin(), comment->bytes.end()) : "";
    if (signature.find(o.version) == std::string::npos) {
        problem(o, "version", "the object's .comment does not name version " + o.version);
    }

    const bool cf_protection = c.level.find(kCfProtection) != std::string::npos;
    const std::uint32_t marks = cf_protection ? GNU_PROPERTY_X86_FEATURE_1_IBT | GNU_PROPERTY_X86_FEATURE_1_SHSTK : 0;
    if (elf.x86_features != marks) {
        problem(o, "marks",
                "IBT and SHSTK marks " + std::to_string(elf.x86_features) + ", not " + std::to_string(marks));
    }

    // The contract and the proof as syscall-ret-verify checks them, with the
    // ceilings promised for the compiler that built it.
    VerifyOptions options;
    options.compiler = c.compiler;
    const Verdict verdict = check_object(build.object(), facts, options);
    if (!verdict.error.empty()) {
        problem(o, "proof", verdict.error);
        return o;
    }
    o.ceilings = *verdict.ceilings;
    for (const Violation& v : verdict.broken) problem(o, rule_heading(v.rule), describe(v));
    for (const ProvedPath& p : verdict.paths) (p.failure ? o.failure : o.success).push_back(p.instructions);
    return o;
}

std::string counts(const std::vector<long>& paths) {
    std::string out;
    for (const long n : paths) out += (out.empty() ? "" : ", ") + std::to_string(n);
    return out.empty() ? "-" : out;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

constexpr char kTableHead[] =
    "| compiler | level | success path | failure path | promised: success, failure | contract and proof |\n"
    "| --- | --- | --- | --- | --- | --- |\n";

// The compiler by its major version only: a point release changes no row.
std::string table_row(const Combination& c, const Outcome& o) {
    return "| " + c.compiler + " | `" + c.level + "` | " + counts(o.success) + " | " + counts(o.failure) + " | " +
           std::to_string(o.ceilings.success_instructions) + ", " + std::to_string(o.ceilings.failure_instructions) +
           " | " + (o.failed.empty() ? "hold" : "fail: " + joined(o.failed)) + " |\n";
}

class PackagedCompilers : public testing::TestWithParam<Combination> {};

TEST_P(PackagedCompilers, KeepTheContractAndTheProof) {
    const Combination& c = GetParam();
    const std::string compiler = on_path(c.compiler);
    ASSERT_NE(compiler, "") << c.package << " is packaged for this release, but " << c.compiler
                            << " is not on PATH: tools/packaged-compilers --install installs it";

    const Outcome o = build_and_check(c, compiler);

    for (const std::string& p : o.problems) {
        ADD_FAILURE() << c.compiler << " " << o.version << " " << c.level << ": " << p;
    }
    std::cout << c.compiler << " " << o.version << " " << c.level << ": success path " << counts(o.success)
              << " instructions, failure path " << counts(o.failure) << "\n";
    for (const long n : o.success) RecordProperty("success_path_instructions", static_cast<int>(n));
    for (const long n : o.failure) RecordProperty("failure_path_instructions", static_cast<int>(n));
}

INSTANTIATE_TEST_SUITE_P(ThisRelease, PackagedCompilers, testing::ValuesIn(combinations()),
                         [](const testing::TestParamInfo<Combination>& param) { return test_name(param.param); });

// The table of every combination, written to the build tree, is the one the
// docs/compilers.md shows for this machine's release.
TEST(PackagedCompilersTable, IsTheReadmesForThisRelease) {
    std::string release;
    std::istringstream os_release(read_text("/etc/os-release"));
    for (std::string line; std::getline(os_release, line);) {
        if (line.rfind("VERSION_ID=", 0) == 0) release = line.substr(11);
    }
    release.erase(std::remove(release.begin(), release.end(), '"'), release.end());
    ASSERT_NE(release, "") << "no VERSION_ID in /etc/os-release";

    std::string table = kTableHead;
    for (const Combination& c : combinations()) {
        const std::string compiler = on_path(c.compiler);
        if (compiler.empty()) {
            table += "| " + c.compiler + " | `" + c.level + "` | - | - | - | not installed |\n";
        } else {
            table += table_row(c, build_and_check(c, compiler));
        }
    }
    std::filesystem::create_directories(std::filesystem::path(PACKAGED_COMPILERS_TABLE).parent_path());
    std::ofstream(PACKAGED_COMPILERS_TABLE) << table;

    const std::string marker = kTableMarker + release + " -->";
    EXPECT_EQ(document_after(kTables, marker), table)
        << kTables << "'s table after " << marker << " differs from this machine's, written to "
        << PACKAGED_COMPILERS_TABLE;
}

}  // namespace
