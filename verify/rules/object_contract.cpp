// SPDX-License-Identifier: MIT
#include "verify/rules/object_contract.h"

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

#include "verify/elf/elf_names.h"
#include "verify/report/hex.h"
#include "verify/rules/intermediate_code.h"
#include "verify/rules/retpoline_thunk.h"
#include "verify/x86/decoder.h"

namespace syscall_ret::verify {

namespace {

// The displacement a call's relocation patches follows this opcode, and is
// relocated relative to its own end: 4 bytes on.
constexpr unsigned char kCallOpcode = 0xE8;
constexpr std::int64_t kCallAddend = -4;

// Section types of LLVM's own, which <elf.h> does not name.
constexpr std::uint32_t kLlvmLinkerOptions = 0x6fff4c01;
constexpr std::uint32_t kLlvmAddrsig = 0x6fff4c03;

// No section may ask the linker for more: a larger alignment pads the
// module's code or data to it.
constexpr std::uint64_t kMostAlignment = 64;

// The marks GNU_PROPERTY_X86_FEATURE_1_AND may carry.
constexpr std::uint32_t kX86Features = GNU_PROPERTY_X86_FEATURE_1_IBT | GNU_PROPERTY_X86_FEATURE_1_SHSTK;

// A section the contract knows, besides the routine's, its relocations, the
// stack note and the property note: by its name, or a prefix of it, the
// types it may have, the flags it may carry and those it must, and whether
// it must be empty.
struct KnownSection {
    const char* name;
    bool prefix;
    std::uint32_t types[2];  // a second type of 0 when there is one
    std::uint64_t allowed_flags;
    std::uint64_t required_flags;
    bool empty;
};

constexpr std::uint64_t kStrings = SHF_MERGE | SHF_STRINGS;

const KnownSection kKnownSections[] = {
    // What every compiler opens, empty: the routine lives in its own section.
    {".text", false, {SHT_PROGBITS, 0}, SHF_ALLOC | SHF_EXECINSTR, SHF_ALLOC | SHF_EXECINSTR, true},
    {".data", false, {SHT_PROGBITS, 0}, SHF_ALLOC | SHF_WRITE, SHF_ALLOC | SHF_WRITE, true},
    {".bss", false, {SHT_NOBITS, 0}, SHF_ALLOC | SHF_WRITE, SHF_ALLOC | SHF_WRITE, true},
    {".comment", false, {SHT_PROGBITS, 0}, kStrings, 0, false},
    {".eh_frame", false, {SHT_PROGBITS, SHT_X86_64_UNWIND}, SHF_ALLOC, SHF_ALLOC, false},
    // Compressed by -gz; in COMDAT groups where GCC's -g3 puts its macro
    // tables, which a link keeps one copy of.
    {".debug_", true, {SHT_PROGBITS, 0}, kStrings | SHF_COMPRESSED | SHF_GROUP, 0, false},
    // The compiler's options (-frecord-gcc-switches), and the build notes
    // the assembler of some distributions adds (--generate-missing-build-notes),
    // neither loaded.
    {".GCC.command.line", false, {SHT_PROGBITS, 0}, kStrings, 0, false},
    {".gnu.build.attributes", true, {SHT_NOTE, 0}, 0, 0, false},
    {".symtab", false, {SHT_SYMTAB, 0}, 0, 0, false},
    {".strtab", false, {SHT_STRTAB, 0}, 0, 0, false},
    {".shstrtab", false, {SHT_STRTAB, 0}, 0, 0, false},
    // clang's: which symbols' addresses are taken (for identical code
    // folding), and the linker options the source asked for, of which there
    // are none.
    {".llvm_addrsig", false, {kLlvmAddrsig, 0}, SHF_EXCLUDE, SHF_EXCLUDE, false},
    {".linker-options", false, {kLlvmLinkerOptions, 0}, SHF_EXCLUDE, SHF_EXCLUDE, true},
};

const KnownSection* known_section(const std::string& name) {
    for (const KnownSection& k : kKnownSections) {
        if (k.prefix ? name.starts_with(k.name) : name == k.name) return &k;
    }
    return nullptr;
}

// What describes the code to the debugger and the build's tools, and may
// refer to the object's own sections.
bool debug_section(const std::string& name) {
    return name.starts_with(".debug_") || name.starts_with(".gnu.debuglto_") ||
           name.starts_with(".gnu.build.attributes");
}

// The properties the assembler adds by -mx86-used-note (some distributions'
// default), which no linker or loader holds a module to: the ISA levels and
// features its code uses, here the baseline and plain x86 at most.
constexpr std::uint32_t kX86Feature2Used = 0xc0010001;  // GNU_PROPERTY_X86_FEATURE_2_USED
constexpr std::uint32_t kX86Feature2X86 = 1;            // GNU_PROPERTY_X86_FEATURE_2_X86

bool call_relocation_type(std::uint32_t type) { return type == R_X86_64_PLT32 || type == R_X86_64_PC32; }

class ObjectChecker {
public:
    ObjectChecker(const ElfView& elf, const RoutineFacts& facts, std::optional<std::uint32_t> x86_features)
        : elf_(elf),
          facts_(facts),
          symbol_(facts.symbol),
          section_(facts.section),
          accessor_(facts.accessor),
          x86_features_(x86_features) {
        for (const ElfSection& s : elf.sections) {
            if (s.name == section_) routine_sections_.insert(s.index);
        }
        thunk_section_ = unused_retpoline_thunk(elf);
    }

    std::vector<Violation> run() {
        routine_symbol();
        routine_section();
        code_elsewhere();
        data();
        undefined();
        relocations();
        helpers();
        code_names();
        group();
        cxx_runtime();
        sections();
        intermediate_code();
        stack_note();
        properties();
        ibt_entry();
        return std::move(violations_);
    }

private:
    void add(Rule rule, const std::string& what) { violations_.push_back({rule, what}); }

    bool in_routine_section(std::size_t index) const { return routine_sections_.count(index) != 0; }

    bool in_thunk(std::size_t index) const { return thunk_section_ != 0 && index == thunk_section_; }

    // One global hidden function, defined in the routine's section.
    void routine_symbol() {
        int found = 0;
        for (const ElfSymbol& s : elf_.symbols) {
            if (s.name != symbol_) continue;
            ++found;
            if (s.type != STT_FUNC) add(Rule::routine_symbol, std::string(symbol_) + " is not a function");
            if (s.bind != STB_GLOBAL) {
                add(Rule::routine_symbol, std::string(symbol_) + " is " + binding_name(s.bind) + ", not global");
            }
            if (s.visibility != STV_HIDDEN) {
                add(Rule::routine_symbol,
                    std::string(symbol_) + " has " + visibility_name(s.visibility) + " visibility, not hidden");
            }
            if (!in_routine_section(s.section_index)) {
                add(Rule::routine_symbol,
                    std::string(symbol_) + " is defined in " + elf_.section_name(s) + ", not in " + section_);
            }
        }
        if (found != 1) {
            add(Rule::routine_symbol, std::to_string(found) + " symbols are named " + symbol_ + ", not exactly one");
        }
    }

    // One executable section of that name, holding the code.
    void routine_section() {
        if (routine_sections_.size() != 1) {
            add(Rule::routine_section,
                std::to_string(routine_sections_.size()) + " sections are named " + section_ + ", not exactly one");
        }
        for (const std::size_t index : routine_sections_) {
            const ElfSection& s = *elf_.section_at(index);
            if ((s.flags & SHF_EXECINSTR) == 0) add(Rule::routine_section, std::string(section_) + " is not code");
            if (s.size == 0) add(Rule::routine_section, std::string(section_) + " is empty");
            if (s.type != SHT_PROGBITS) {
                add(Rule::routine_section, std::string(section_) + " is " + section_type_name(s.type));
            }
            // Allocated and executable, nothing else: written, excluded from
            // the link, or ordered after another section (and dropped with
            // it), it is not the code the module runs. Membership in a group
            // is a rule of its own.
            const std::uint64_t other = s.flags & ~static_cast<std::uint64_t>(SHF_ALLOC | SHF_EXECINSTR | SHF_GROUP);
            if (other != 0 || (s.flags & SHF_ALLOC) == 0) {
                add(Rule::routine_section,
                    std::string(section_) + " has flags " + hex(s.flags) + ", not SHF_ALLOC|SHF_EXECINSTR only");
            }
            if (s.alignment > kMostAlignment) {
                add(Rule::routine_section, std::string(section_) + " asks for alignment " + hex(s.alignment) +
                                               ", more than " + std::to_string(kMostAlignment));
            }
        }
    }

    // Nothing split off into .text.unlikely, .text or anywhere else.
    void code_elsewhere() {
        for (const ElfSection& s : elf_.sections) {
            if ((s.flags & SHF_EXECINSTR) != 0 && s.size != 0 && !in_routine_section(s.index) && !in_thunk(s.index)) {
                add(Rule::code_elsewhere, std::to_string(s.size) + " bytes of code in " + s.name);
            }
        }
        for (const ElfSymbol& s : elf_.symbols) {
            if (s.type == STT_FUNC && !in_routine_section(s.section_index) && !in_thunk(s.section_index)) {
                add(Rule::code_elsewhere, "function " + s.name + " is in " + elf_.section_name(s));
            }
        }
    }

    // Only code, unwind tables and the property note are loaded: no data,
    // bss, read-only or thread-local data, whatever the section's name.
    void data() {
        for (const ElfSection& s : elf_.sections) {
            if ((s.flags & SHF_ALLOC) == 0 || s.size == 0 || in_thunk(s.index)) continue;
            const bool loaded = in_routine_section(s.index) || s.name == ".eh_frame" ||
                                (s.name == ".note.gnu.property" && s.type == SHT_NOTE);
            if (loaded && (s.flags & SHF_TLS) == 0) continue;
            add(Rule::data, s.name + " (flags " + hex(s.flags) + ") holds " + std::to_string(s.size) + " bytes");
        }
    }

    // The hidden accessor, and nothing else, comes from the linked module.
    void undefined() {
        std::set<std::string> needed;
        for (const ElfSymbol& s : elf_.symbols) {
            if (s.section_index != SHN_UNDEF || s.name.empty()) continue;
            needed.insert(s.name);
            if (s.name != accessor_) continue;
            if (s.visibility != STV_HIDDEN) {
                add(Rule::undefined_symbols, std::string(accessor_) + " is needed with " +
                                                 visibility_name(s.visibility) + " visibility, not hidden");
            }
            // Weak, a static link need not find it and leaves the call going
            // to address 0; as data, or thread-local, it cannot be called.
            if (s.bind != STB_GLOBAL) {
                add(Rule::undefined_symbols,
                    std::string(accessor_) + " is needed " + binding_name(s.bind) + ", not global");
            }
            if (s.type != STT_NOTYPE && s.type != STT_FUNC) {
                add(Rule::undefined_symbols, std::string(accessor_) + " is needed as " + symbol_type_name(s.type) +
                                                 ", not as a function or untyped");
            }
        }
        for (const std::string& name : needed) {
            if (name != accessor_) add(Rule::undefined_symbols, "needs " + name + ", not only " + accessor_);
        }
        if (needed.count(accessor_) == 0) add(Rule::undefined_symbols, std::string("does not need ") + accessor_);
    }

    // In the routine's section only calls of the undefined accessor are
    // relocated; no loaded section but the unwind table refers into it; the
    // accessor is reached by calls alone, wherever it is named.
    void relocations() {
        for (const ElfRelocation& r : elf_.relocations) {
            if (in_routine_section(r.target_section)) {
                call_of_accessor(r);
                continue;
            }
            if (r.symbol == accessor_ && !call_relocation_type(r.type)) {
                add(Rule::relocations, r.section + " reaches " + accessor_ + " by " + relocation_type_name(r.type));
            }
            const ElfSection* target = elf_.section_at(r.target_section);
            const ElfSymbol* symbol = elf_.symbol_of(r);
            const std::string at = r.section + " +" + hex(r.offset) + ": " + relocation_type_name(r.type);
            if (target != nullptr && target->name == ".eh_frame") {
                unwind_relocation(r, symbol, at);
            } else if (target != nullptr && debug_section(target->name)) {
                // Debugging information refers to this object's own sections.
                if (r.type != R_X86_64_32 && r.type != R_X86_64_64) {
                    add(Rule::relocations, at + " in debugging information");
                } else if (symbol == nullptr || symbol->section_index == SHN_UNDEF ||
                           elf_.section_at(symbol->section_index) == nullptr) {
                    add(Rule::relocations, at + " refers to " + r.symbol + ", not to a section of this object");
                }
            } else {
                add(Rule::relocations,
                    at + " applies to " + (target != nullptr ? target->name : "no section") + ", which may have none");
            }
            if (target == nullptr || (target->flags & SHF_ALLOC) == 0 || target->name == ".eh_frame") continue;
            if (symbol != nullptr && in_routine_section(symbol->section_index)) {
                add(Rule::relocations, target->name + " at +" + hex(r.offset) + " refers into " + section_ + " (" +
                                           (symbol->name.empty() ? section_ : symbol->name) + ")");
            }
        }
    }

    // An FDE names the code it describes, pc-relative: a function of the
    // routine's section.
    void unwind_relocation(const ElfRelocation& r, const ElfSymbol* symbol, const std::string& at) {
        if (r.type != R_X86_64_PC32) add(Rule::relocations, at + " in .eh_frame, not R_X86_64_PC32");
        // The unused retpoline thunk's FDE too (retpoline_thunk.h).
        if (refers_to_thunk(elf_, r, thunk_section_)) return;
        if (symbol == nullptr || !in_routine_section(symbol->section_index) ||
            (symbol->type != STT_SECTION && symbol->bind != STB_LOCAL)) {
            add(Rule::relocations, at + " in .eh_frame refers to " + (r.symbol.empty() ? "no symbol" : r.symbol) +
                                       ", not to " + section_ + " or a local symbol in it");
        }
    }

    void call_of_accessor(const ElfRelocation& r) {
        const std::string at = std::string(section_) + " +" + hex(r.offset) + ": ";
        const ElfSymbol* symbol = elf_.symbol_of(r);
        if (symbol == nullptr) {
            add(Rule::relocations, at + relocation_type_name(r.type) + " against no symbol");
            return;
        }
        if (symbol->name != accessor_ || symbol->section_index != SHN_UNDEF) {
            const std::string name = symbol->name.empty() ? "a nameless symbol" : symbol->name;
            add(Rule::relocations,
                at + "refers to " + name + " in " + elf_.section_name(*symbol) + ", not to the undefined " + accessor_);
            return;
        }
        if (!call_relocation_type(r.type)) {
            add(Rule::relocations,
                at + relocation_type_name(r.type) + " against " + accessor_ + ", not R_X86_64_PLT32 or R_X86_64_PC32");
        }
        if (r.addend != kCallAddend) {
            add(Rule::relocations, at + "addend " + std::to_string(r.addend) + " for " + accessor_ + ", not " +
                                       std::to_string(kCallAddend));
        }
        const ElfSection& text = *elf_.section_at(r.target_section);
        const bool after_call = r.offset >= 1 && r.offset <= text.bytes.size() && text.bytes.size() - r.offset >= 4 &&
                                text.bytes[r.offset - 1] == kCallOpcode;
        if (!after_call) add(Rule::relocations, at + "refers to " + accessor_ + " other than by a call");
    }

    // Every symbol the object defines but the routine is local: a global
    // one, even hidden, binds the module's own references to its name (a
    // helper named getppid takes every getppid() of a static link), a weak
    // one may be replaced, and one of default visibility is exported. The
    // routine's helpers are one rule, symbols of other sections another.
    void helpers() {
        for (const ElfSymbol& s : elf_.symbols) {
            if (s.table != ".symtab" || s.section_index == SHN_UNDEF || s.type == STT_SECTION) continue;
            if (s.bind == STB_LOCAL || (s.name == symbol_ && in_routine_section(s.section_index))) continue;
            if (lto_debug_anchor(s) || in_thunk(s.section_index)) continue;
            if (s.name == facts_.type_hash_symbol && in_routine_section(s.section_index)) {
                type_hash(s);
                continue;
            }
            add(in_routine_section(s.section_index) ? Rule::helpers : Rule::globals,
                (s.name.empty() ? "a nameless symbol" : s.name) + " in " + elf_.section_name(s) + " is " +
                    binding_name(s.bind) + " with " + visibility_name(s.visibility) + " visibility: only " + symbol_ +
                    " may be global");
        }
    }

    // Every symbol of the routine's section names its own code: the
    // routine, its type hash, or a helper or label of its own, which
    // compilers name from the source (__syscall_ret_fail,
    // _ZL18__syscall_ret_failm). A debugger, profiler or backtrace names an
    // address by the symbol at or before it: one named abort would name the
    // failure path abort in every backtrace through it.
    void code_names() {
        for (const ElfSymbol& s : elf_.symbols) {
            if (!in_routine_section(s.section_index) || s.type == STT_SECTION) continue;
            if (s.name.find(symbol_) != std::string::npos) continue;
            add(Rule::code_names, (s.name.empty() ? "a nameless symbol" : s.name) + " at +" + hex(s.value) + " in " +
                                      section_ + " names the routine's code after no name of its own");
        }
    }

    // clang's kcfi names the type hash in front of the routine by a global
    // symbol, which kcfi callers of other objects check before an indirect
    // call: global, never weak, hidden (of default visibility a module
    // exports it), and ending where the routine starts, where a caller reads it.
    void type_hash(const ElfSymbol& s) {
        const std::string what = s.name + ", the type hash in front of " + symbol_ + ",";
        if (s.bind != STB_GLOBAL) add(Rule::helpers, what + " is " + binding_name(s.bind) + ", not global");
        if (s.visibility != STV_HIDDEN) {
            add(Rule::helpers, what + " has " + visibility_name(s.visibility) + " visibility, not hidden");
        }
        for (const ElfSymbol& r : elf_.symbols) {
            if (r.name != symbol_ || r.section_index != s.section_index || s.value + s.size == r.value) continue;
            add(Rule::helpers, what + " at +" + hex(s.value) + " to +" + hex(s.value + s.size) +
                                   " does not end where " + symbol_ + " starts, +" + hex(r.value));
        }
    }

    // GCC's fat LTO objects name their early debugging information with a
    // weak, hidden, untyped symbol at the start of an excluded section, which
    // only a link that optimizes at link time reads, named after the source
    // file ("syscall_ret.cpp.a4e1ce2b"): no identifier, so that no reference
    // of C or C++ code can bind to it. Named after a function, it would
    // take that function's references, or fail their link.
    bool lto_debug_anchor(const ElfSymbol& s) const {
        const ElfSection* in = elf_.section_at(s.section_index);
        const bool identifier = std::all_of(s.name.begin(), s.name.end(), [](char c) {
            return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
        return in != nullptr && in->name.starts_with(".gnu.debuglto_") && (in->flags & SHF_EXCLUDE) != 0 &&
               s.visibility == STV_HIDDEN && s.bind == STB_WEAK && s.type == STT_NOTYPE && s.value == 0 &&
               s.size == 0 && !identifier;
    }

    // A group member may be discarded for another object's copy of the group.
    void group() {
        for (const ElfSection& s : elf_.sections) {
            if (in_routine_section(s.index) && (s.flags & SHF_GROUP) != 0) {
                add(Rule::section_group, std::string(section_) + " is flagged as a member of a section group");
            }
            if (s.type != SHT_GROUP) continue;
            // A flag word, then the members' section indices.
            for (std::size_t at = 4; at + 4 <= s.bytes.size(); at += 4) {
                std::uint32_t member;
                std::memcpy(&member, &s.bytes[at], 4);
                if (in_routine_section(member))
                    add(Rule::section_group, "section group " + s.name + " holds " + section_);
            }
        }
    }

    void cxx_runtime() {
        for (const char* prefix : {"__gxx_personality", "__cxa_", "_Unwind_", "_ZTI", "_ZTS", "_ZTV", "_ZSt"}) {
            for (const ElfSymbol& s : elf_.symbols) {
                if (s.name.starts_with(prefix)) add(Rule::cxx_runtime, "symbol " + s.name);
            }
        }
        for (const ElfSection& s : elf_.sections) {
            if (s.name == ".gcc_except_table") add(Rule::cxx_runtime, "section " + s.name);
        }
    }

    // Every section is one the contract knows, with the type, flags,
    // alignment and size it may have.
    void sections() {
        std::size_t symtab = 0;
        for (const ElfSection& s : elf_.sections) {
            if (s.type == SHT_SYMTAB) symtab = s.index;
        }
        for (const ElfSection& s : elf_.sections) {
            if (s.type == SHT_GROUP || in_routine_section(s.index) || in_thunk(s.index) ||
                s.name == ".note.GNU-stack" || s.name == ".note.gnu.property" || intermediate_section(s.name)) {
                continue;
            }
            if (s.alignment > kMostAlignment) {
                add(Rule::sections, s.name + " asks for alignment " + hex(s.alignment) + ", more than " +
                                        std::to_string(kMostAlignment));
            }
            if (s.type == SHT_RELA || s.type == SHT_REL || s.name.starts_with(".rel")) {
                relocation_section(s, symtab);
                continue;
            }
            const KnownSection* k = known_section(s.name);
            if (k == nullptr) {
                add(Rule::sections, s.name + " (" + section_type_name(s.type) + ", flags " + hex(s.flags) +
                                        ") is no section the contract knows");
                continue;
            }
            if (s.type != k->types[0] && (k->types[1] == 0 || s.type != k->types[1])) {
                add(Rule::sections,
                    s.name + " is " + section_type_name(s.type) + ", not " + section_type_name(k->types[0]));
            }
            if ((s.flags & ~k->allowed_flags) != 0 || (s.flags & k->required_flags) != k->required_flags) {
                add(Rule::sections, s.name + " has flags " + hex(s.flags) + ", not the flags of a " + k->name +
                                        (k->prefix ? "* section" : " section"));
            }
            if (k->empty && s.size != 0) add(Rule::sections, s.name + " holds " + std::to_string(s.size) + " bytes");
        }
    }

    // Relocations only for the routine's section, the unwind tables and the
    // debugging information; with explicit addends, against the symbol
    // table, applying to the section they are named after.
    void relocation_section(const ElfSection& s, std::size_t symtab) {
        const ElfSection* target = elf_.section_at(s.info);
        const bool known = target != nullptr && (in_routine_section(target->index) || target->name == ".eh_frame" ||
                                                 debug_section(target->name));
        if (s.type != SHT_RELA) {
            add(Rule::sections, s.name + " is " + section_type_name(s.type) +
                                    ": only SHT_RELA relocation sections, with explicit addends");
        }
        if (!known || (s.type == SHT_RELA && s.name != ".rela" + target->name)) {
            add(Rule::sections, s.name + " applies to " + (target != nullptr ? target->name : "no section") +
                                    ", not to a section the contract knows relocations for");
        }
        if (s.link != symtab) add(Rule::sections, s.name + " refers to another symbol table than .symtab");
        // Membership in a group is a rule of its own.
        if ((s.flags & ~static_cast<std::uint64_t>(SHF_INFO_LINK | SHF_GROUP)) != 0) {
            add(Rule::sections, s.name + " has flags " + hex(s.flags) + ", not SHF_INFO_LINK at most");
        }
    }

    // Machine code only: a linker plugin would link intermediate code
    // beside it in its place, unproved.
    void intermediate_code() {
        std::vector<std::string> names;
        for (const ElfSection& s : elf_.sections) {
            if (intermediate_section(s.name)) names.push_back(s.name);
        }
        if (names.empty()) return;
        const std::string sections =
            names.size() == 1 ? names.front() + " holds"
                              : names.front() + " and " + std::to_string(names.size() - 1) + " more sections hold";
        add(Rule::intermediate_code, sections +
                                         " intermediate code of link-time optimization, which a linker plugin links "
                                         "in place of the proved machine code; compile the routine with -fno-lto");
    }

    // The stack note, not executable: without it, or executable, it makes
    // every module linked with the routine run on an executable stack.
    void stack_note() {
        int found = 0;
        for (const ElfSection& s : elf_.sections) {
            if (s.name != ".note.GNU-stack") continue;
            ++found;
            if (s.type != SHT_PROGBITS) add(Rule::stack_note, s.name + " is " + section_type_name(s.type));
            if ((s.flags & SHF_EXECINSTR) != 0) {
                add(Rule::stack_note, s.name + " is executable (flags " + hex(s.flags) + "): an executable stack");
            } else if (s.flags != 0) {
                add(Rule::stack_note, s.name + " has flags " + hex(s.flags) + ", not none");
            }
            if (s.size != 0) add(Rule::stack_note, s.name + " holds " + std::to_string(s.size) + " bytes");
        }
        if (found != 1) {
            add(Rule::stack_note, std::to_string(found) +
                                      " sections are named .note.GNU-stack, not one: linkers then make the stack "
                                      "executable");
        }
    }

    // Of the GNU properties only the control-flow protection marks, as the
    // build asked for them, and the assembler's notes of what the code uses
    // (used_note): any other, such as an ISA level needed, the loader holds
    // every module linked with the routine to.
    void properties() {
        const ElfSection* note = nullptr;
        for (const ElfSection& s : elf_.sections) {
            if (s.name != ".note.gnu.property") continue;
            if (note != nullptr) add(Rule::properties, "more than one .note.gnu.property section");
            note = &s;
            if (s.type != SHT_NOTE) add(Rule::properties, s.name + " is " + section_type_name(s.type));
            if (s.flags != SHF_ALLOC) add(Rule::properties, s.name + " has flags " + hex(s.flags) + ", not SHF_ALLOC");
            if (s.alignment != 8) add(Rule::properties, s.name + " is aligned to " + hex(s.alignment) + ", not 8");
        }
        for (const std::string& other : elf_.other_notes) add(Rule::properties, ".note.gnu.property holds " + other);
        int marks = 0;
        for (const ElfProperty& p : elf_.properties) {
            if (used_note(p)) continue;
            if (p.type != GNU_PROPERTY_X86_FEATURE_1_AND) {
                add(Rule::properties, ".note.gnu.property claims " + property_name(p.type) + ": only " +
                                          property_name(GNU_PROPERTY_X86_FEATURE_1_AND) + " may be claimed");
                continue;
            }
            if (++marks > 1) add(Rule::properties, "more than one " + property_name(p.type));
            if (p.data.size() != 4) {
                add(Rule::properties, property_name(p.type) + " of " + std::to_string(p.data.size()) + " bytes, not 4");
            } else if ((elf_.x86_features & ~kX86Features) != 0) {
                add(Rule::properties,
                    property_name(p.type) + " " + hex(elf_.x86_features) + " carries marks other than IBT and SHSTK");
            }
        }
        if (x86_features_ && elf_.x86_features != *x86_features_) {
            add(Rule::properties, "the object carries the marks " + hex(elf_.x86_features) +
                                      " (IBT 0x1, SHSTK 0x2), the build asked for " + hex(*x86_features_));
        }
    }

    bool used_note(const ElfProperty& p) const {
        std::uint32_t value = 0;
        if (p.data.size() != 4) return false;
        std::memcpy(&value, p.data.data(), 4);
        return (p.type == GNU_PROPERTY_X86_ISA_1_USED && (value & ~GNU_PROPERTY_X86_ISA_1_BASELINE) == 0) ||
               (p.type == kX86Feature2Used && (value & ~kX86Feature2X86) == 0);
    }

    // The IBT mark promises that every place an indirect branch may reach
    // starts with endbr64: where IBT is enforced, an indirect call of the
    // routine faults on anything else.
    void ibt_entry() {
        if ((elf_.x86_features & GNU_PROPERTY_X86_FEATURE_1_IBT) == 0) return;
        for (const ElfSymbol& s : elf_.symbols) {
            if (s.name != symbol_ || !in_routine_section(s.section_index)) continue;
            const ElfSection& text = *elf_.section_at(s.section_index);
            if (!x86::endbr64_at(text.bytes, s.value)) {
                add(Rule::ibt_entry, "the object carries the IBT mark, but " + symbol_ + " at +" + hex(s.value) +
                                         " does not start with endbr64");
            }
        }
    }

    const ElfView& elf_;
    const RoutineFacts& facts_;
    const std::string& symbol_;
    const std::string& section_;
    const std::string& accessor_;
    std::optional<std::uint32_t> x86_features_;
    std::set<std::size_t> routine_sections_;
    std::size_t thunk_section_ = 0;  // the unused retpoline thunk's, 0 for none
    std::vector<Violation> violations_;
};

}  // namespace

std::vector<Violation> object_contract_violations(const ElfView& elf, const RoutineFacts& facts,
                                                  std::optional<std::uint32_t> x86_features) {
    return ObjectChecker(elf, facts, x86_features).run();
}

}  // namespace syscall_ret::verify
