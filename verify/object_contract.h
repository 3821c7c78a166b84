// What the routine's object must show the linker, whoever compiled it and
// with whatever flags: one hidden function in one section of its own, no
// helper another object could bind or replace, no section group, no data, no
// C++ runtime, and nothing to relocate but its calls of the errno accessor.
#ifndef VERIFY_OBJECT_CONTRACT_H
#define VERIFY_OBJECT_CONTRACT_H

#include <string>
#include <vector>

#include "verify/elf_view.h"
#include "verify/routine_facts.h"

namespace syscall_ret::verify {

// The rules, by the names their violations start with.
namespace contract {

inline constexpr char kRoutineSymbol[] = "routine symbol";
inline constexpr char kRoutineSection[] = "routine section";
inline constexpr char kCodeElsewhere[] = "code elsewhere";
inline constexpr char kData[] = "data";
inline constexpr char kUndefined[] = "undefined symbols";
inline constexpr char kRelocations[] = "relocations";
inline constexpr char kHelpers[] = "helpers";
inline constexpr char kGroup[] = "section group";
inline constexpr char kCxxRuntime[] = "C++ runtime";

inline constexpr const char* kRules[] = {kRoutineSymbol, kRoutineSection, kCodeElsewhere, kData,      kUndefined,
                                         kRelocations,   kHelpers,        kGroup,         kCxxRuntime};

}  // namespace contract

// Every rule the object `elf` breaks for the routine `facts` describe, each
// as "<rule>: <what breaks it>"; empty when it keeps them all.
std::vector<std::string> object_contract_violations(const ElfView& elf, const RoutineFacts& facts);

// The rule a violation names.
std::string violated_rule(const std::string& violation);

}  // namespace syscall_ret::verify

#endif
