// SPDX-License-Identifier: MIT
// The walk of a module's system calls on code written byte by byte: each
// site gets an answer within the walk's budget, however its code loops,
// branches or ends.
#include "verify/rules/callers.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace syscall_ret::verify;

struct Case {
    const char* name;
    std::vector<std::uint8_t> code;  // at 0x1000, one function; the routine at 0x2000
    SiteClass kind;
    std::string how;  // a part of the site's witness
    std::vector<std::string> translated{};
    std::optional<Rule> broken{};  // the one rule the site breaks
    bool strict = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr std::uint8_t kSyscall[] = {0x0f, 0x05};

// The routine the walks lead to: ret.
const std::uint8_t kRoutine[] = {0xc3};

std::vector<std::uint8_t> after_syscall(std::vector<std::uint8_t> rest) {
    std::vector<std::uint8_t> code{0xb8, 0x03, 0x00, 0x00, 0x00};  // mov $3, %eax: close
    code.insert(code.end(), std::begin(kSyscall), std::end(kSyscall));
    code.insert(code.end(), rest.begin(), rest.end());
    return code;
}

// Ten branches, each copying rax into another register: 1024 ways on.
std::vector<std::uint8_t> branches() {
    std::vector<std::uint8_t> code;
    for (unsigned reg : {1U, 2U, 3U, 5U, 6U, 7U}) {
        code.insert(code.end(), {0x74, 0x03, 0x48, 0x89, static_cast<std::uint8_t>(0xc0 | reg)});
    }
    for (unsigned reg : {0U, 1U, 2U, 3U}) {
        code.insert(code.end(), {0x74, 0x03, 0x49, 0x89, static_cast<std::uint8_t>(0xc0 | reg)});
    }
    code.insert(code.end(), {0xc3});
    return code;
}

// A jmp to the routine at 0x2000 from `at`.
std::vector<std::uint8_t> jmp_routine(std::uint64_t at) {
    const auto rel = static_cast<std::uint32_t>(0x2000 - (0x1000 + at + 5));
    return {0xe9, static_cast<std::uint8_t>(rel), static_cast<std::uint8_t>(rel >> 8),
            static_cast<std::uint8_t>(rel >> 16), static_cast<std::uint8_t>(rel >> 24)};
}

std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<Case> kCases = {
    {"hands_over", after_syscall({0x48, 0x89, 0xc7}) + jmp_routine(10), SiteClass::hands_over,
     "hands over the raw result in rdi"},
    // push %rax; pop %rdi: through the stack.
    {"through_the_stack", after_syscall({0x50, 0x5f}) + jmp_routine(9), SiteClass::hands_over,
     "hands over the raw result in rdi"},
    // mov %rax, %rbx; mov $-22, %rdi; call __syscall_ret; mov %rbx, %rax; ret: an
    // error number set directly, the result kept and returned.
    {"constant_handed_over",
     after_syscall({0x48, 0x89, 0xc3, 0x48, 0xc7, 0xc7, 0xea, 0xff, 0xff, 0xff, 0xe8, 0xea, 0x0f, 0x00, 0x00, 0x48,
                    0x89, 0xd8, 0xc3}),
     SiteClass::untranslated, "returned untranslated in rax"},
    // xor %eax, %eax; mov %rsi, %rdi: the result dropped, then another value handed over.
    {"dropped_then_other_value", after_syscall({0x31, 0xc0, 0x48, 0x89, 0xf7}) + jmp_routine(12),
     SiteClass::untranslated, "dropped: the routine gets another value"},
    // mov %rsi, %rdi: another register handed over while rax holds the result.
    {"other_register",
     after_syscall({0x48, 0x89, 0xf7}) + jmp_routine(10),
     SiteClass::changed,
     "rdi holds no result of this call (written by 0x1007 (mov rdi, rsi)); it is in rax",
     {},
     Rule::callers_changed},
    // push %rbp; mov %rsp, %rbp; sub $0x20, %rsp; ...; syscall; mov %rax, -0x18(%rbp);
    // mov -0x18(%rbp), %rdi: an unoptimized wrapper's frame slot.
    {"frame_pointer_slot",
     std::vector<std::uint8_t>{0x55, 0x48, 0x89, 0xe5, 0x48, 0x83, 0xec, 0x20, 0xb8, 0x03, 0x00, 0x00,
                               0x00, 0x0f, 0x05, 0x48, 0x89, 0x45, 0xe8, 0x48, 0x8b, 0x7d, 0xe8} +
         jmp_routine(23),
     SiteClass::hands_over, "hands over the raw result in rdi"},
    // mov %eax, %edi
    {"truncated",
     after_syscall({0x89, 0xc7}) + jmp_routine(9),
     SiteClass::changed,
     "its low 32 bits",
     {},
     Rule::callers_changed},
    {"truncated_listed",
     after_syscall({0x89, 0xc7}) + jmp_routine(9),
     SiteClass::changed,
     "its low 32 bits",
     {"close"}},
    // cmp $-4095, %rax; jae: the error range.
    {"translated",
     after_syscall({0x48, 0x3d, 0x01, 0xf0, 0xff, 0xff, 0x73, 0x00, 0xc3}),
     SiteClass::translated,
     "compared against the error range",
     {},
     Rule::callers_translated},
    {"translated_listed_by_address",
     after_syscall({0x48, 0x3d, 0x01, 0xf0, 0xff, 0xff, 0x73, 0x00, 0xc3}),
     SiteClass::translated,
     "compared against the error range",
     {"0x1005"}},
    // neg %rax; mov %rax, (%rbx)
    {"negated_into_memory",
     after_syscall({0x48, 0xf7, 0xd8, 0x48, 0x89, 0x03, 0xc3}),
     SiteClass::translated,
     "negated into memory",
     {},
     Rule::callers_translated},
    // neg %eax; mov %eax, %fs:0x10: into thread-local memory.
    {"negated_into_thread_memory",
     after_syscall({0xf7, 0xd8, 0x64, 0x89, 0x04, 0x25, 0x10, 0x00, 0x00, 0x00, 0xc3}),
     SiteClass::translated,
     "negated into memory",
     {},
     Rule::callers_translated},
    // neg %rax; push %rax; pop %rdi: negated on the stack, then handed over.
    {"negated_handed_over",
     after_syscall({0x48, 0xf7, 0xd8, 0x50, 0x5f}) + jmp_routine(12),
     SiteClass::changed,
     "rdi holds its negation",
     {},
     Rule::callers_changed},
    // mov $39, %eax (getpid); syscall; test %rax, %rax; js 1f; 1: ret: a call
    // that cannot fail has no failure to test the sign for.
    {"sign_of_a_call_that_cannot_fail",
     std::vector<std::uint8_t>{0xb8, 0x27, 0x00, 0x00, 0x00, 0x0f, 0x05, 0x48, 0x85, 0xc0, 0x78, 0x00, 0xc3},
     SiteClass::untranslated, "returned untranslated in rax"},
    // test %rax, %rax; js 1f; ret; 1: ret: the old "< 0" rule, on the path through 0x100a.
    {"sign_tested",
     after_syscall({0x48, 0x85, 0xc0, 0x78, 0x01, 0xc3, 0xc3}),
     SiteClass::translated,
     "its sign tested as failure at 0x1007",
     {},
     Rule::callers_translated},
    {"returned", after_syscall({0xc3}), SiteClass::untranslated, "returned untranslated in rax"},
    // 1: jmp 1b
    {"endless_loop", after_syscall({0xeb, 0xfe}), SiteClass::undecided, "no path of the walk comes to an end"},
    {"endless_loop_strict",
     after_syscall({0xeb, 0xfe}),
     SiteClass::undecided,
     "no path of the walk comes to an end",
     {},
     Rule::callers_decided,
     true},
    {"many_branches", after_syscall(branches()), SiteClass::undecided, "past its 512 paths"},
    {"undecodable", after_syscall({0x06}), SiteClass::undecided, "undecodable bytes or no code at 0x1007"},
    {"runs_off_the_code", after_syscall({}), SiteClass::undecided, "no code at 0x1007"},
    // mov (%rdi), %eax: a number the walk back cannot tell.
    {"run_time_number", std::vector<std::uint8_t>{0x8b, 0x07, 0x0f, 0x05, 0xc3}, SiteClass::untranslated, "returned"},
    // exit_group
    {"no_return", std::vector<std::uint8_t>{0xb8, 0xe7, 0x00, 0x00, 0x00, 0x0f, 0x05}, SiteClass::no_return,
     "does not return"},
};

class CallersWalk : public testing::TestWithParam<Case> {};

TEST_P(CallersWalk, AnswersWithinItsBudget) {
    const Case& c = GetParam();
    ModuleCode module;
    module.code.push_back({0x1000, c.code});
    module.code.push_back({0x2000, kRoutine});
    module.names = {{"f", 0x1000, c.code.size()}, {"__syscall_ret", 0x2000, 1}};
    module.routine = 0x2000;
    CallersOptions options;
    options.translated = c.translated;
    options.strict = c.strict;
    const CallersReport report = check_callers(module, options);
    ASSERT_EQ(report.sites.size(), 1U);
    const CallerSite& site = report.sites.front();
    EXPECT_EQ(site.kind, c.kind) << describe(site);
    EXPECT_NE(site.how.find(c.how), std::string::npos) << describe(site);
    EXPECT_EQ(site.listed, !c.translated.empty()) << describe(site);
    ASSERT_EQ(report.broken.size(), c.broken ? 1U : 0U) << describe(site);
    if (c.broken) {
        EXPECT_EQ(report.broken.front().rule, *c.broken) << describe(site);
    }
    EXPECT_LE(report.instructions, 20000);
}

INSTANTIATE_TEST_SUITE_P(Code, CallersWalk, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// Each rule of the callers is broken by a case.
TEST(CallersWalk, BreakEveryRuleOfTheCallers) {
    std::set<Rule> broken;
    for (const Case& c : kCases) {
        if (c.broken) broken.insert(*c.broken);
    }
    for (unsigned r = 0; r < kRuleCount; ++r) {
        const Rule rule = static_cast<Rule>(r);
        if (rule_heading(rule) == "callers") {
            EXPECT_TRUE(broken.count(rule)) << "no case breaks: " << rule_name(rule);
        }
    }
}

// A stub that jumps to a shared tail, which returns the result to the
// stub's caller, which hands it over: one site, walked back to the stub's
// number and forward into the caller.
TEST(CallersWalk, ReturnsIntoTheCallersOfAStub) {
    ModuleCode module;
    std::vector<std::uint8_t> code(0x30, 0xcc);
    const std::vector<std::uint8_t> stub = {0xb8, 0x03, 0x00, 0x00, 0x00, 0xeb, 0x09};  // mov $3, %eax; jmp tail
    const std::vector<std::uint8_t> tail = {0x0f, 0x05, 0xc3};                          // syscall; ret
    // call stub; mov %rax, %rdi; jmp __syscall_ret
    const std::vector<std::uint8_t> caller = {0xe8, 0xdb, 0xff, 0xff, 0xff, 0x48, 0x89,
                                              0xc7, 0xe9, 0xd3, 0x0f, 0x00, 0x00};
    std::copy(stub.begin(), stub.end(), code.begin());
    std::copy(tail.begin(), tail.end(), code.begin() + 0x10);
    std::copy(caller.begin(), caller.end(), code.begin() + 0x20);
    module.code.push_back({0x1000, code});
    module.code.push_back({0x2000, kRoutine});
    module.names = {{"stub", 0x1000, 7}, {"tail", 0x1010, 3}, {"caller", 0x1020, 13}, {"__syscall_ret", 0x2000, 1}};
    module.routine = 0x2000;
    const CallersReport report = check_callers(module, {});
    ASSERT_EQ(report.sites.size(), 1U);
    const CallerSite& site = report.sites.front();
    EXPECT_EQ(site.call, "close (3)") << describe(site);
    EXPECT_EQ(site.kind, SiteClass::hands_over) << describe(site);
    EXPECT_NE(site.how.find("at 0x1028 (jmp 0x2000)"), std::string::npos) << describe(site);
}

// The system call of a run-time number is named so, whatever the walk back
// meets first.
TEST(CallersWalk, NamesARunTimeNumber) {
    ModuleCode module;
    static const std::uint8_t kCode[] = {0x48, 0x89, 0xf8, 0x0f, 0x05, 0xc3};  // mov %rdi, %rax; syscall; ret
    module.code.push_back({0x1000, kCode});
    module.names = {{"my_syscall", 0x1000, 6}};
    const CallersReport report = check_callers(module, {});
    ASSERT_EQ(report.sites.size(), 1U);
    EXPECT_EQ(report.sites.front().call, "a number known only at run time (rdi as my_syscall is entered)");
}

// mov $3, %eax; syscall; mov %rax, %r14; call 0x3000 (a PLT entry); then a
// block the call's return does not reach, which another branch jumps to:
// test %r14, %r14; js 1f; ret; 1: ret.
ModuleCode call_then_sign_test() {
    ModuleCode module;
    static const std::vector<std::uint8_t> kCode =
        after_syscall({0x49, 0x89, 0xc6, 0xe8, 0xf1, 0x1f, 0x00, 0x00, 0x4d, 0x85, 0xf6, 0x78, 0x01, 0xc3, 0xc3});
    module.code.push_back({0x1000, kCode});
    module.names = {{"f", 0x1000, 0x16}};
    module.stubs = {{0x3000, 0x3020}};
    return module;
}

// A call of a function that returns goes on after it; one that never
// returns ends the path, and the code laid out after it is not walked.
TEST(CallersWalk, StopsAtACallThatDoesNotReturn) {
    ModuleCode returns = call_then_sign_test();
    const CallersReport after = check_callers(returns, {});
    ASSERT_EQ(after.sites.size(), 1U);
    EXPECT_EQ(after.sites.front().kind, SiteClass::translated) << describe(after.sites.front());

    ModuleCode ends = call_then_sign_test();
    ends.no_return = {0x3000};
    const CallersReport report = check_callers(ends, {});
    ASSERT_EQ(report.sites.size(), 1U);
    const CallerSite& site = report.sites.front();
    EXPECT_EQ(site.kind, SiteClass::untranslated) << describe(site);
    EXPECT_NE(site.how.find("a call that does not return at 0x100a"), std::string::npos) << describe(site);
    EXPECT_TRUE(report.broken.empty()) << describe(site);
}

// The PLT entries of functions that never return, found by the GOT slots
// their jumps go through and the dynamic relocations that fill them.
TEST(CallersWalk, FindsThePltEntriesThatDoNotReturn) {
    ElfView module;
    // Three .plt.sec entries at 0x3000: endbr64; bnd jmp *slot(%rip); nopl, the
    // slots at 0x5000, 0x5008 and 0x5010.
    std::vector<unsigned char> plt;
    for (std::uint32_t i = 0; i < 3; ++i) {
        const std::uint32_t rel = 0x5000 + 8 * i - (0x3000 + 16 * i + 11);
        plt.insert(plt.end(), {0xf3, 0x0f, 0x1e, 0xfa, 0xf2, 0xff, 0x25, static_cast<unsigned char>(rel),
                               static_cast<unsigned char>(rel >> 8), static_cast<unsigned char>(rel >> 16),
                               static_cast<unsigned char>(rel >> 24), 0x0f, 0x1f, 0x44, 0x00, 0x00});
    }
    module.sections.push_back(
        {1, ".plt.sec", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, plt.size(), plt, 16, 0, 0, 0x3000, 0x3000});
    const char* names[] = {"_ZSt17__throw_bad_allocv", "strlen", "__stack_chk_fail"};
    for (std::uint32_t i = 0; i < 3; ++i) {
        module.relocations.push_back(
            {".rela.plt", SHT_RELA, 0, R_X86_64_JUMP_SLOT, names[i], ".dynsym", i + 1, 0x5000 + 8 * i, 0});
    }
    const ModuleCode code = module_code(module, module, 0);
    EXPECT_EQ(code.no_return, (std::vector<std::uint64_t>{0x3000, 0x3020}));
}

}  // namespace
