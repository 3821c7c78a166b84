/* SPDX-License-Identifier: MIT */
// What the routine's object must show the linker, the loader and the
// unwinder, whoever compiled it and with whatever flags: one hidden function
// in one section of its own, every other section one the contract knows, no
// global but the routine, no section group, no data, no C++ runtime, nothing
// to relocate but its calls of the errno accessor, its unwind tables and its
// debugging information, a stack note that keeps the stack non-executable,
// no property but the control-flow protection marks, unwind tables that hold
// for every instruction, and an endbr64 where IBT promises one.
#ifndef VERIFY_OBJECT_CONTRACT_H
#define VERIFY_OBJECT_CONTRACT_H

#include <cstdint>
#include <optional>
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
inline constexpr char kGlobals[] = "globals";
inline constexpr char kGroup[] = "section group";
inline constexpr char kCxxRuntime[] = "C++ runtime";
inline constexpr char kSections[] = "sections";
inline constexpr char kStackNote[] = "stack note";
inline constexpr char kProperties[] = "properties";
inline constexpr char kUnwindTables[] = "unwind tables";
inline constexpr char kIbtEntry[] = "IBT entry";

inline constexpr const char* kRules[] = {kRoutineSymbol, kRoutineSection, kCodeElsewhere, kData,         kUndefined,
                                         kRelocations,   kHelpers,        kGlobals,       kGroup,        kCxxRuntime,
                                         kSections,      kStackNote,      kProperties,    kUnwindTables, kIbtEntry};

}  // namespace contract

// Every rule the object `elf` breaks for the routine `facts` describe, each
// as "<rule>: <what breaks it>"; empty when it keeps them all. With
// `x86_features`, the GNU_PROPERTY_X86_FEATURE_1_AND marks (IBT, SHSTK) the
// build asked for, the object must carry exactly those; without, any of them.
std::vector<std::string> object_contract_violations(const ElfView& elf, const RoutineFacts& facts,
                                                    std::optional<std::uint32_t> x86_features = std::nullopt);

// The rule a violation names.
std::string violated_rule(const std::string& violation);

}  // namespace syscall_ret::verify

#endif
