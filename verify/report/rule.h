/* SPDX-License-Identifier: MIT */
// Every rule the verifier holds an object to, each with one name. A broken
// rule is printed under its heading: the object contract's rules under their
// own names, a module's under "module", the translation proof's under
// "translation proof".
#ifndef VERIFY_REPORT_RULE_H
#define VERIFY_REPORT_RULE_H

#include <string>

namespace syscall_ret::verify {

enum class Rule : unsigned {
    // What the object is, and that every reader reads it alike: broken, the
    // object is read no further.
    elf_class,
    machine,
    os_abi,
    object_type,
    section_headers,
    string_tables,
    section_links,
    section_flags,
    table_entries,
    symbol_table,
    unwind_records,
    // The object contract: what the linker, the loader and the unwinder see.
    routine_symbol,
    routine_section,
    code_elsewhere,
    data,
    undefined_symbols,
    relocations,
    helpers,
    code_names,
    globals,
    section_group,
    cxx_runtime,
    sections,
    intermediate_code,  // no link-time optimizer's code, which a linker plugin would link in its place
    stack_note,
    properties,
    unwind_tables,
    debug_info,
    ibt_entry,
    // A linked module: what it promises of the routine it holds.
    module_routine,       // it holds the routine, found by its symbol table or its debug file
    not_exported,         // its dynamic symbol table does not export the routine
    accessor_binding,     // the routine's calls reach the module's own accessor, not a PLT entry
    text_relocations,     // the loader writes no byte of the code the proof ran
    code_segment,         // the routine's bytes are loaded executable, not writable, as the file holds them
    unwind_search_table,  // PT_GNU_EH_FRAME's table leads to the routine's FDE
    module_ibt_entry,     // a module that claims IBT starts the routine with endbr64
    // The translation proof: the calling convention on every path...
    accepted_code,      // every instruction run is of an accepted form, inside the section
    stack_frame,        // the stack pointer and every stack access stay in the frame
    loads,              // nothing is read but the frame
    returns_to_caller,  // with the stack pointer back where it was
    callee_saved,
    code_relocations,  // only the accessor's calls are relocated
    aligned_call,      // the accessor is called on a 16-byte aligned stack
    complete,          // within the budget, every query decided
    // ... and what each returning path computes.
    result,          // rax is the translated result
    success_inputs,  // every raw result in the error range stores its error number
    failure_inputs,  // no successful raw result calls the accessor
    success_path,    // the success path calls nothing and stores nothing
    accessor_once,   // the failure path calls the accessor once
    errno_store,     // and stores the low 32 bits of -raw through its result, once
    ceilings,        // no path costs more than the compiler's ceilings
    failure_calls,   // within them, the failure path calls nothing but the accessor
    some_success,    // some path returns a success
    some_failure,    // some path stores an error number
};

inline constexpr unsigned kRuleCount = static_cast<unsigned>(Rule::some_failure) + 1;

// The rule's one name, as a fixture names it: the heading, then for a rule
// of the proof "/" and what it holds, e.g. "translation proof/aligned call".
const char* rule_name(Rule rule);
// What a broken rule is printed under: "routine symbol", "translation proof".
std::string rule_heading(Rule rule);

}  // namespace syscall_ret::verify

#endif
