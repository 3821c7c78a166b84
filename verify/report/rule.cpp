// SPDX-License-Identifier: MIT
#include "verify/report/rule.h"

namespace syscall_ret::verify {

namespace {

// By Rule, in its order.
constexpr const char* kNames[kRuleCount] = {
    "ELF class",
    "machine",
    "OS ABI",
    "object type",
    "section headers",
    "string tables",
    "section links",
    "section flags",
    "table entries",
    "symbol table",
    "unwind records",
    "routine symbol",
    "routine section",
    "code elsewhere",
    "data",
    "undefined symbols",
    "relocations",
    "helpers",
    "code names",
    "globals",
    "section group",
    "C++ runtime",
    "sections",
    "intermediate code",
    "stack note",
    "properties",
    "unwind tables",
    "debugging information",
    "IBT entry",
    "module/routine",
    "module/not exported",
    "module/accessor binding",
    "module/text relocations",
    "module/code segment",
    "module/unwind search table",
    "module/IBT entry",
    "translation proof/accepted code",
    "translation proof/stack frame",
    "translation proof/loads",
    "translation proof/returns to caller",
    "translation proof/callee-saved",
    "translation proof/code relocations",
    "translation proof/aligned call",
    "translation proof/complete",
    "translation proof/result",
    "translation proof/success inputs",
    "translation proof/failure inputs",
    "translation proof/success path",
    "translation proof/accessor once",
    "translation proof/errno store",
    "translation proof/ceilings",
    "translation proof/failure calls",
    "translation proof/some success",
    "translation proof/some failure",
};

}  // namespace

// The enum value is used as the index with no range check, so kNames and Rule must keep the same
// order and length: Rule::elf_class is 0 and gives "ELF class". An entry added to the enum without
// its string shifts every later name by one and leaves a null pointer at the table's end, which
// rule_heading would then turn into a std::string.
const char* rule_name(Rule rule) { return kNames[static_cast<unsigned>(rule)]; }

std::string rule_heading(Rule rule) {
    const std::string name = rule_name(rule);
    // Without a '/', find gives npos and substr keeps the whole name, so "stack note" is its own
    // heading; "module/IBT entry" is cut at position 6 to "module".
    return name.substr(0, name.find('/'));
}

}  // namespace syscall_ret::verify
