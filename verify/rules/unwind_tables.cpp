// SPDX-License-Identifier: MIT
#include "verify/rules/unwind_tables.h"

#include <dwarf.h>
#include <elf.h>
#include <elfutils/libdw.h>
#include <libelf.h>
#include <z3++.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "verify/elf/debug_relocations.h"
#include "verify/report/hex.h"
#include "verify/rules/retpoline_thunk.h"
#include "verify/x86/abi.h"

namespace syscall_ret::verify {

namespace {

// Where the unwind tables are laid out for libdw, the routine's section
// being at address 0: far enough that no FDE of the section reaches it.
constexpr std::uint64_t kEhFrameAddress = 0x10000000;

// The CIEs and FDEs of an object's tables read, at most.
constexpr long kMostEntries = 100'000;

constexpr int kReturnColumn = x86::kDwarfReturnColumn;
using x86::dwarf_number;
using x86::kByDwarfNumber;
using x86::kCalleeSaved;

// How a register of the caller's frame is found, as libdw describes it.
struct RegisterRule {
    enum Kind { undefined, same_value, at_cfa, cfa_plus, in_register, expression } kind = undefined;
    std::int64_t offset = 0;  // at_cfa, cfa_plus
    int dwarf = 0;            // in_register
};

// The rules of one address.
struct Row {
    bool cfa_known = false;  // CFA = register + offset
    int cfa_register = 0;
    std::int64_t cfa_offset = 0;
    RegisterRule rules[kReturnColumn + 1];
    int return_column = kReturnColumn;  // the CIE's
};

RegisterRule rule_of(Dwarf_Frame* frame, int dwarf) {
    Dwarf_Op mem[3];
    Dwarf_Op* ops = nullptr;
    std::size_t n = 0;
    RegisterRule rule;
    if (dwarf_frame_register(frame, dwarf, mem, &ops, &n) != 0) return {RegisterRule::expression};
    if (n == 0) return {ops == nullptr ? RegisterRule::same_value : RegisterRule::undefined};
    const bool value = ops[n - 1].atom == DW_OP_stack_value;
    const std::size_t location = value ? n - 1 : n;
    if (ops[0].atom == DW_OP_call_frame_cfa && (location == 1 || (location == 2 && ops[1].atom == DW_OP_plus_uconst))) {
        rule.kind = value ? RegisterRule::cfa_plus : RegisterRule::at_cfa;
        rule.offset = location == 2 ? static_cast<std::int64_t>(ops[1].number) : 0;
        return rule;
    }
    // DW_CFA_register: the location the other register itself.
    const bool in_register = ops[0].atom == DW_OP_regx || (ops[0].atom >= DW_OP_reg0 && ops[0].atom <= DW_OP_reg31);
    if (!value && location == 1 && in_register) {
        rule.kind = RegisterRule::in_register;
        rule.dwarf = static_cast<int>(ops[0].atom == DW_OP_regx ? ops[0].number : ops[0].atom - DW_OP_reg0);
        return rule;
    }
    return {RegisterRule::expression};
}

// An offset with its sign: "+8", "-16".
std::string signed_text(std::int64_t v) {
    std::string out = v < 0 ? "" : "+";
    out += std::to_string(v);
    return out;
}

std::string describe(const RegisterRule& r) {
    switch (r.kind) {
        case RegisterRule::undefined: return "undefined";
        case RegisterRule::same_value: return "the same value";
        case RegisterRule::at_cfa: return "at CFA" + signed_text(r.offset);
        case RegisterRule::cfa_plus: return "CFA" + signed_text(r.offset);
        case RegisterRule::in_register: return "in DWARF register " + std::to_string(r.dwarf);
        case RegisterRule::expression: return "a DWARF expression";
    }
    return "";
}

// An unsigned LEB128 at `at`, moving it on; none where it runs past `end`.
std::optional<std::uint64_t> uleb(const unsigned char*& at, const unsigned char* end) {
    std::uint64_t value = 0;
    for (unsigned shift = 0; at < end && shift < 64; shift += 7) {
        const unsigned char byte = *at++;
        value |= std::uint64_t{byte & 0x7fu} << shift;
        if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
}

// What is wrong with the call-frame instructions from `at` to `end`, which
// libdw's rows cannot show: an explicit DW_CFA_undefined of a register the
// caller keeps, of rsp or of the return address (libdw's own defaults leave
// rbx undefined, so its rows cannot tell), an expression rule, or an
// instruction of no known form, which readers may skip or stop at
// differently. Empty when none.
std::string instructions_problem(const unsigned char* at, const unsigned char* end) {
    auto kept = [](std::uint64_t reg) {
        if (reg == kReturnColumn || reg == dwarf_number(x86::kRsp)) return true;
        for (const x86::Register r : kCalleeSaved) {
            if (static_cast<std::uint64_t>(dwarf_number(r)) == reg) return true;
        }
        return false;
    };
    while (at < end) {
        const unsigned char op = *at++;
        int ulebs = 0;          // operands of that form, in order
        std::size_t fixed = 0;  // or bytes of fixed size
        switch (op & 0xc0) {
            case DW_CFA_advance_loc: continue;
            case DW_CFA_offset: ulebs = 1; break;
            case DW_CFA_restore: continue;
            default:
                switch (op) {
                    case DW_CFA_nop:
                    case DW_CFA_remember_state:
                    case DW_CFA_restore_state: break;
                    case DW_CFA_set_loc: fixed = 4; break;  // pc-relative sdata4
                    case DW_CFA_advance_loc1: fixed = 1; break;
                    case DW_CFA_advance_loc2: fixed = 2; break;
                    case DW_CFA_advance_loc4: fixed = 4; break;
                    case DW_CFA_undefined: {
                        const auto reg = uleb(at, end);
                        if (!reg) return "call-frame instructions cut short";
                        if (kept(*reg)) return "DW_CFA_undefined of DWARF register " + std::to_string(*reg);
                        continue;
                    }
                    case DW_CFA_restore_extended:
                    case DW_CFA_same_value:
                    case DW_CFA_def_cfa_register:
                    case DW_CFA_def_cfa_offset:
                    case DW_CFA_def_cfa_offset_sf:
                    case DW_CFA_GNU_args_size: ulebs = 1; break;
                    case DW_CFA_offset_extended:
                    case DW_CFA_register:
                    case DW_CFA_def_cfa:
                    case DW_CFA_offset_extended_sf:
                    case DW_CFA_def_cfa_sf:
                    case DW_CFA_val_offset:
                    case DW_CFA_val_offset_sf:
                    case DW_CFA_GNU_negative_offset_extended: ulebs = 2; break;
                    // libdw gives an expression's location as it gives a
                    // register's value (DW_OP_bregx), and no compiler
                    // writes one for the routine.
                    case DW_CFA_def_cfa_expression:
                    case DW_CFA_expression:
                    case DW_CFA_val_expression: return "a DWARF expression rule, " + hex(op);
                    default: return "the call-frame instruction " + hex(op) + ", of no known form";
                }
        }
        // Signed operands are read as unsigned: only their length matters here.
        for (int i = 0; i < ulebs; ++i) {
            if (!uleb(at, end)) return "call-frame instructions cut short";
        }
        if (fixed > static_cast<std::size_t>(end - at)) return "call-frame instructions cut short";
        at += fixed;
    }
    return "";
}

}  // namespace

// The object's .eh_frame, or its .debug_frame, through libdw, with the
// routine's section at address 0: the FDEs' references into it, which the
// object leaves to the linker, applied to a copy of the image (pc-relative
// in .eh_frame, absolute in .debug_frame, whose CIE pointers are relocated
// too).
class UnwindCheck::Tables {
public:
    // The type hash's symbol names no code: no FDE describes it.
    Tables(const ElfView& elf, const ElfSection& text, const std::string& type_hash_symbol, const std::string& name,
           std::vector<std::string>& problems)
        : elf_(elf),
          text_(text),
          type_hash_symbol_(type_hash_symbol),
          debug_(name == ".debug_frame"),
          thunk_(unused_retpoline_thunk(elf)),
          problems_(problems) {
        const ElfSection* frame = nullptr;
        for (const ElfSection& s : elf.sections) {
            if (s.name != name) continue;
            if (frame != nullptr) problems_.push_back("more than one " + name + " section");
            frame = &s;
        }
        if (frame == nullptr) {
            if (!debug_)
                problems_.push_back("no .eh_frame: no unwinder, debugger or profiler can step out of " + text.name);
            return;
        }
        if (!debug_ && (frame->flags & SHF_COMPRESSED) != 0) {
            problems_.push_back(name + " is compressed, which no unwinder reads");
            return;
        }
        // A linked module's tables are relocated already, at the addresses
        // it is loaded at; they describe every object of the module, and
        // the code as run is what they are held to.
        const bool linked = elf.linked();
        if (linked || debug_) {
            image_.emplace(*elf_.file, elf_.image);
            if (linked) bias_ = text.address;
        } else if (!lay_out(*frame)) {
            return;
        }
        elf_handle_ = elf_memory(image_->data(), image_->size());
        if (debug_) {
            if (elf_handle_ == nullptr || (!linked && !lay_out_debug(*frame))) return;
            dwarf_ = dwarf_begin_elf(elf_handle_, DWARF_C_READ, nullptr);
            cfi_ = dwarf_ != nullptr ? dwarf_getcfi(dwarf_) : nullptr;
        } else {
            cfi_ = elf_handle_ != nullptr ? dwarf_getcfi_elf(elf_handle_) : nullptr;
        }
        if (cfi_ == nullptr) {
            problems_.push_back("libdw reads no rules from " + name + ": " + dwarf_errmsg(-1));
            return;
        }
        if (!linked) read_fdes(*frame);
    }
    ~Tables() {
        // dwarf_getcfi's tables go with their Dwarf.
        if (dwarf_ != nullptr) {
            dwarf_end(dwarf_);
        } else if (cfi_ != nullptr) {
            dwarf_cfi_end(cfi_);
        }
        if (elf_handle_ != nullptr) elf_end(elf_handle_);
    }
    Tables(const Tables&) = delete;
    Tables& operator=(const Tables&) = delete;

    bool usable() const { return cfi_ != nullptr; }

    // The rules at `pc`; none, with `error` set, where no FDE has any.
    const Row* row(std::uint64_t pc, std::string& error) {
        const auto known = rows_.find(pc);
        if (known != rows_.end()) {
            if (!known->second) error = "no unwind rules";
            return known->second ? &*known->second : nullptr;
        }
        std::optional<Row>& row = rows_[pc];
        Dwarf_Frame* frame = nullptr;
        if (dwarf_cfi_addrframe(cfi_, pc + bias_, &frame) != 0) {
            error = "no unwind rules";
            return nullptr;
        }
        row.emplace();
        Dwarf_Op* ops = nullptr;
        std::size_t n = 0;
        // A register plus an offset: libdw gives it as DW_OP_bregx.
        if (dwarf_frame_cfa(frame, &ops, &n) == 0 && n == 1 && ops[0].atom == DW_OP_bregx && ops[0].number < 16) {
            row->cfa_known = true;
            row->cfa_register = static_cast<int>(ops[0].number);
            row->cfa_offset = static_cast<std::int64_t>(ops[0].number2);
        }
        for (int r = 0; r <= kReturnColumn; ++r) row->rules[r] = rule_of(frame, r);
        row->return_column = dwarf_frame_info(frame, nullptr, nullptr, nullptr);
        std::free(frame);
        return &*row;
    }

private:
    bool lay_out(const ElfSection& eh_frame) {
        image_.emplace(*elf_.file, elf_.image);
        const std::span<char> image(image_->data(), image_->size());
        Elf64_Ehdr header;
        if (image.size() < sizeof header) return broken("no ELF header in the image");
        std::memcpy(&header, image.data(), sizeof header);
        if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
            header.e_shoff > image.size() || eh_frame.index >= header.e_shnum ||
            (image.size() - header.e_shoff) / sizeof(Elf64_Shdr) < header.e_shnum) {
            return broken("section headers not those of a 64-bit object");
        }
        Elf64_Shdr frame;
        char* at = image.data() + header.e_shoff + eh_frame.index * sizeof(Elf64_Shdr);
        std::memcpy(&frame, at, sizeof frame);
        frame.sh_addr = kEhFrameAddress;
        std::memcpy(at, &frame, sizeof frame);
        for (const ElfRelocation& r : elf_.relocations) {
            if (r.target_section != eh_frame.index) continue;
            const ElfSymbol* symbol = elf_.symbol_of(r);
            // Other relocations the object contract refuses.
            if (r.type != R_X86_64_PC32 || symbol == nullptr || symbol->section_index != text_.index) continue;
            if (r.offset > frame.sh_size || frame.sh_size - r.offset < 4 || frame.sh_offset > image.size() ||
                image.size() - frame.sh_offset < frame.sh_size) {
                return broken("a relocation beyond .eh_frame");
            }
            const auto value = static_cast<std::int32_t>(symbol->value + static_cast<std::uint64_t>(r.addend) -
                                                         (kEhFrameAddress + r.offset));
            std::memcpy(image.data() + frame.sh_offset + r.offset, &value, 4);
        }
        return true;
    }

    // .debug_frame's relocations applied (debug_relocations.h), to its
    // contents decompressed where -gz compressed them: only each FDE's
    // start, R_X86_64_64 against the routine's section, and each CIE
    // pointer, R_X86_64_32 against .debug_frame itself.
    bool lay_out_debug(const ElfSection& frame) {
        for (const ElfRelocation& r : elf_.relocations) {
            if (r.target_section != frame.index) continue;
            const ElfSymbol* symbol = elf_.symbol_of(r);
            const bool start = r.type == R_X86_64_64 && ((symbol != nullptr && symbol->section_index == text_.index) ||
                                                         refers_to_thunk(elf_, r, thunk_));
            const bool cie = r.type == R_X86_64_32 && symbol != nullptr && symbol->section_index == frame.index;
            if (!start && !cie) return broken("a relocation in .debug_frame of neither FDE start nor CIE pointer");
        }
        std::string error;
        if (!relocate_debug_sections(elf_handle_, elf_, storage_, error)) return broken(error);
        return true;
    }

    bool broken(const std::string& what) {
        problems_.push_back(what);
        return false;
    }

    // Whether the FDE whose start is at `at` in `frame` is the unused
    // retpoline thunk's (retpoline_thunk.h): by the relocation of its start.
    bool describes_thunk(const ElfSection& frame, std::uint64_t at) const {
        for (const ElfRelocation& r : elf_.relocations) {
            if (r.target_section == frame.index && r.offset == at) return refers_to_thunk(elf_, r, thunk_);
        }
        return false;
    }

    // Every FDE, with its CIE, decoded: each must describe one function of
    // the routine's section, whole, and each function have one, but the
    // unused retpoline thunk's, which describes the thunk whole.
    void read_fdes(const ElfSection& eh_frame) {
        Elf_Scn* scn = elf_getscn(elf_handle_, eh_frame.index);
        // .eh_frame's bytes as they are; .debug_frame's as relocated.
        Elf_Data* data = scn == nullptr ? nullptr : debug_ ? elf_getdata(scn, nullptr) : elf_rawdata(scn, nullptr);
        const unsigned char* ident = reinterpret_cast<const unsigned char*>(elf_getident(elf_handle_, nullptr));
        if (data == nullptr || ident == nullptr) {
            problems_.push_back("cannot read " + eh_frame.name);
            return;
        }
        std::map<Dwarf_Off, bool> cies;  // by offset: whether its FDEs are encoded as every compiler does
        Dwarf_Off offset = 0, next = 0;
        long entries = 0;
        for (Dwarf_CFI_Entry entry; offset < data->d_size; offset = next) {
            if (++entries > kMostEntries) {
                problems_.push_back("more than " + std::to_string(kMostEntries) + " entries in " + eh_frame.name +
                                    ", far more than the routine's section has functions: not read further");
                return;
            }
            const int result = dwarf_next_cfi(ident, data, !debug_, offset, &next, &entry);
            if (result == 1) break;
            if (result != 0) {
                problems_.push_back("malformed " + eh_frame.name + " at +" + hex(offset) + ": " + dwarf_errmsg(-1));
                return;
            }
            if (dwarf_cfi_cie_p(&entry)) {
                const std::string augmentation = entry.cie.augmentation;
                // .debug_frame's CIEs have no augmentation: its addresses are absolute.
                const bool plain = debug_ ? augmentation.empty()
                                          : augmentation == "zR" && entry.cie.augmentation_data_size == 1 &&
                                                entry.cie.augmentation_data[0] == x86::kFdePointerEncoding;
                if (!plain) {
                    problems_.push_back("the CIE at +" + hex(offset) + " of " + eh_frame.name +
                                        " has the augmentation \"" + augmentation + "\": only " +
                                        (debug_ ? "none" : "\"zR\" with pc-relative 32-bit pointers") +
                                        ", no personality routine or language-specific data");
                }
                cies[offset] = plain;
                const std::string problem =
                    instructions_problem(entry.cie.initial_instructions, entry.cie.initial_instructions_end);
                if (!problem.empty()) problems_.push_back("the CIE at +" + hex(offset) + ": " + problem);
                continue;
            }
            const auto cie = cies.find(entry.fde.CIE_pointer);
            if (cie == cies.end() || !cie->second) {
                if (cie == cies.end()) problems_.push_back("the FDE at +" + hex(offset) + " has no CIE before it");
                continue;
            }
            const auto* base = static_cast<const unsigned char*>(data->d_buf);
            const std::ptrdiff_t pointers = debug_ ? 16 : 8;
            if (entry.fde.end - entry.fde.start < pointers) {
                problems_.push_back("the FDE at +" + hex(offset) + " is truncated");
                continue;
            }
            std::uint64_t start, end;
            const unsigned char* instructions = entry.fde.start + pointers;
            std::string problem;
            if (debug_) {
                // Absolute: the start, as relocated, and the length.
                std::uint64_t length;
                std::memcpy(&start, entry.fde.start, 8);
                std::memcpy(&length, entry.fde.start + 8, 8);
                end = start + length;
                problem = instructions_problem(instructions, entry.fde.end);
            } else {
                std::int32_t begin, range;
                std::memcpy(&begin, entry.fde.start, 4);
                std::memcpy(&range, entry.fde.start + 4, 4);
                start = kEhFrameAddress + static_cast<std::uint64_t>(entry.fde.start - base) +
                        static_cast<std::uint64_t>(begin);
                end = start + static_cast<std::uint32_t>(range);
                // After the pointers, "zR"'s augmentation data, then the instructions.
                const auto augmentation = uleb(instructions, entry.fde.end);
                problem = "its augmentation data cut short";
                if (augmentation && *augmentation <= static_cast<std::uint64_t>(entry.fde.end - instructions)) {
                    problem = instructions_problem(instructions + *augmentation, entry.fde.end);
                }
            }
            if (!problem.empty()) problems_.push_back("the FDE at +" + hex(offset) + ": " + problem);
            if (describes_thunk(eh_frame, static_cast<std::uint64_t>(entry.fde.start - base))) {
                const std::uint64_t thunk_size = elf_.section_at(thunk_)->size;
                if (end - start != thunk_size) {
                    problems_.push_back("the FDE at +" + hex(offset) + " describes " + hex(end - start) +
                                        " bytes of the retpoline thunk's " + hex(thunk_size));
                }
                continue;
            }
            ++fdes_[{start, end}];
            const auto signed_start = static_cast<std::int64_t>(start);
            if (signed_start < 0 || end < start || end > text_.size) {
                problems_.push_back(
                    "the FDE at +" + hex(offset) + " describes " +
                    (signed_start < 0 ? "-" + hex(static_cast<std::uint64_t>(-signed_start)) : "+" + hex(start)) +
                    " to +" + hex(end) + ", beyond the " + hex(text_.size) + " bytes of " + text_.name);
            }
        }
        // The functions, by where they start: aliases, and labels of no
        // size, are the function of the largest size that starts there.
        for (const ElfSymbol& s : elf_.symbols) {
            if (s.table != ".symtab" || s.section_index != text_.index || s.name == type_hash_symbol_) continue;
            if (s.type != STT_FUNC && (s.type != STT_NOTYPE || s.size == 0)) continue;
            std::uint64_t& end = named_.try_emplace(s.value, s.value).first->second;
            end = std::max(end, s.value + s.size);
        }
        for (const auto& [range, count] : fdes_) {
            if (count > 1) {
                problems_.push_back(std::to_string(count) + " FDEs describe +" + hex(range.first) + " to +" +
                                    hex(range.second));
            }
        }
        functions_at_ = problems_.size();
    }

public:
    // Whether the FDEs were read, and where among the problems those of
    // their functions go.
    std::optional<std::size_t> functions_at() const { return functions_at_; }

    // Each FDE against the functions of the section: its symbols', and the
    // code run outside them (a helper whose local symbol was stripped), one
    // function from each entry there to the end of the last instruction run
    // before the next. `run` holds each instruction run, its start and end;
    // an entry is where a call leads, or a jump from a symbol's function,
    // or the first instruction run between two symbols.
    std::vector<std::string> function_problems(const std::map<std::uint64_t, std::uint64_t>& run,
                                               const std::map<std::uint64_t, Transfer>& transfers) const {
        // The symbols' functions merged where they overlap, by start.
        std::map<std::uint64_t, std::uint64_t> covered;
        for (const auto& [from, to] : named_) {
            if (!covered.empty() && from <= std::prev(covered.end())->second) {
                std::uint64_t& end = std::prev(covered.end())->second;
                end = std::max(end, to);
            } else {
                covered.emplace(from, to);
            }
        }
        const auto named = [&](std::uint64_t at) {
            auto next = covered.upper_bound(at);
            return next != covered.begin() && at < std::prev(next)->second;
        };
        // Between which symbols: the end of the last one before `at`.
        const auto gap = [&](std::uint64_t at) {
            auto next = covered.upper_bound(at);
            return next == covered.begin() ? 0 : std::prev(next)->second;
        };
        // The fields a relocation patches: calls whose target the linker gives.
        std::set<std::uint64_t> relocated;
        for (const ElfRelocation& r : elf_.relocations) {
            if (r.target_section == text_.index) relocated.insert(r.offset);
        }
        std::set<std::uint64_t> entries;
        for (const auto& [source, t] : transfers) {
            if (relocated.count(t.field) != 0 || named(t.target)) continue;
            if (t.call || named(source)) entries.insert(t.target);
        }
        std::set<std::pair<std::uint64_t, std::uint64_t>> functions(named_.begin(), named_.end());
        std::optional<std::pair<std::uint64_t, std::uint64_t>> current;
        for (const auto& [start, end] : run) {
            if (named(start)) continue;
            if (!current || gap(start) != gap(current->first) || entries.count(start) != 0) {
                if (current) functions.insert(*current);
                current.emplace(start, end);
            }
            current->second = std::max(current->second, end);
        }
        if (current) functions.insert(*current);
        std::vector<std::string> problems;
        for (const auto& [range, count] : fdes_) {
            if (functions.count(range) == 0 && range.second <= text_.size) {
                problems.push_back("an FDE describes +" + hex(range.first) + " to +" + hex(range.second) +
                                   ", which is no function of " + text_.name);
            }
        }
        for (const auto& f : functions) {
            if (fdes_.count(f) == 0) {
                problems.push_back("no FDE describes the function at +" + hex(f.first) + " to +" + hex(f.second));
            }
        }
        return problems;
    }

private:
    const ElfView& elf_;
    const ElfSection& text_;
    const std::string& type_hash_symbol_;
    const bool debug_;         // .debug_frame, not .eh_frame
    const std::size_t thunk_;  // the unused retpoline thunk's section, 0 for none
    std::vector<std::string>& problems_;
    std::optional<WritableImage> image_;  // what libelf reads, the tables placed
    std::uint64_t bias_ = 0;              // the address of the code's offset 0 in the tables
    Elf* elf_handle_ = nullptr;
    Dwarf* dwarf_ = nullptr;                           // for .debug_frame
    std::vector<std::vector<unsigned char>> storage_;  // its contents decompressed
    Dwarf_CFI* cfi_ = nullptr;
    std::map<std::uint64_t, std::optional<Row>> rows_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> fdes_;  // each range described, how often
    std::map<std::uint64_t, std::uint64_t> named_;                 // the symbols' functions, start to end
    std::optional<std::size_t> functions_at_;
};

// Unwinds by the tables from the state each instruction starts in, through
// every call into the section's own code, out to the routine's caller.
class UnwindCheck::Unwinder {
public:
    // Where the tables are held to the code: at every instruction; only
    // where they describe the routine's entry (a linked module's
    // .debug_frame, which may describe other objects of it alone); or at
    // none, where the build ships no unwind tables and they must have no
    // rules for the routine.
    enum class Hold { every_instruction, where_described, no_instruction };

    // `prefix` names the tables in what it finds, where they are not .eh_frame.
    Unwinder(Explorer& explorer, Tables& tables, std::string prefix, Hold hold = Hold::every_instruction)
        : explorer_(explorer), tables_(tables), prefix_(std::move(prefix)), hold_(hold) {}

    void step(Path& p, const x86::Instruction& insn) {
        at_ = insn.address;
        if (hold_ != Hold::every_instruction) {
            std::string error;
            const bool rules = tables_.row(insn.address, error) != nullptr;
            if (hold_ == Hold::no_instruction) {
                // Once, at the first instruction they have rules for.
                if (rules && order_.empty()) {
                    add(explorer_.where(insn) + ": the build ships no unwind tables, and they have rules for it");
                }
                return;
            }
            // The explorer's first step is the routine's entry.
            if (!described_) described_ = rules;
            if (!*described_) return;
        }
        std::vector<z3::expr> regs = p.cpu.regs;
        std::uint64_t pc = insn.address;
        // The frames from the innermost out: each call into the section
        // pushed a return address at its slot; the routine's own is at 0.
        for (std::size_t frame = p.returns.size() + 1; frame-- > 0;) {
            const std::int64_t slot = frame == 0 ? 0 : p.returns[frame - 1].slot;
            const std::string at = explorer_.where(insn) + (pc == insn.address ? "" : ", unwound to +" + hex(pc));
            std::string error;
            const Row* row = tables_.row(pc, error);
            if (row == nullptr) {
                add(at + ": " + error + " for +" + hex(pc));
                return;
            }
            if (!row->cfa_known || row->cfa_register >= 16) {
                add(at + ": the CFA is not a register plus an offset");
                return;
            }
            const z3::expr cfa =
                (regs[kByDwarfNumber[row->cfa_register]] + explorer_.ctx().bv_val(row->cfa_offset, 64)).simplify();
            const auto cfa_offset = explorer_.stack_offset(cfa);
            if (!cfa_offset || *cfa_offset != slot + 8) {
                add(at + ": the CFA, " + x86::kRegisterNames[kByDwarfNumber[row->cfa_register]] +
                    signed_text(row->cfa_offset) + ", is " +
                    (cfa_offset ? "the entry's stack pointer " + signed_text(*cfa_offset) : "no known address") +
                    ", not " + signed_text(slot + 8));
                return;
            }
            // libgcc's unwinder takes the return address from the CIE's
            // column, whatever the rules say of rip's.
            if (row->return_column != kReturnColumn) {
                add(at + ": the CIE names DWARF register " + std::to_string(row->return_column) +
                    " the return address's column, not rip's " + std::to_string(kReturnColumn));
                return;
            }
            const RegisterRule& ra = row->rules[kReturnColumn];
            if (ra.kind != RegisterRule::at_cfa || ra.offset != -8) {
                add(at + ": the return address is " + describe(ra) + ", not at CFA-8");
                return;
            }
            // The caller's stack pointer is the CFA: libdw's default rule
            // for rsp says so, and any other is one an unwinder may follow.
            const RegisterRule& sp = row->rules[dwarf_number(x86::kRsp)];
            if (sp.kind != RegisterRule::cfa_plus || sp.offset != 0) {
                add(at + ": the caller's rsp is " + describe(sp) + ", not the CFA");
                return;
            }
            // Every other register's rule gives a value the path knows,
            // read from its own frame: an unwinder applies them all.
            std::vector<z3::expr> caller = regs;
            for (int d = 0; d < 16; ++d) {
                const x86::Register r = kByDwarfNumber[d];
                if (r == x86::kRsp) continue;
                const auto value = recover(p, regs, cfa, row->rules[d], r);
                if (!value) {
                    add(at + ": the caller's " + x86::kRegisterNames[r] + " is " + describe(row->rules[d]) +
                        ", which holds no value the path knows");
                    return;
                }
                caller[r] = *value;
            }
            caller[x86::kRsp] = cfa;
            regs = caller;
            if (frame != 0) pc = p.returns[frame - 1].to - 1;
        }
        // Out at the caller: each callee-saved register as it was on entry.
        for (const x86::Register r : kCalleeSaved) {
            if (!holds(p, regs[r], explorer_.entry_value(r))) {
                add(explorer_.where(insn) + ": unwinding gives the caller a " + x86::kRegisterNames[r] +
                    " other than its own");
            }
        }
    }

    const std::vector<Violation>& violations() const { return order_; }

private:
    void add(const std::string& what) {
        if (found_.insert(what).second) order_.push_back({verify::Rule::unwind_tables, prefix_ + what, at_});
    }

    // The value a rule gives the caller's register, in the state `regs` of
    // the frame it describes; none where the path does not know it.
    std::optional<z3::expr> recover(Path& p, const std::vector<z3::expr>& regs, const z3::expr& cfa,
                                    const RegisterRule& rule, x86::Register r) {
        switch (rule.kind) {
            // A register the tables do not mention keeps its value, as the
            // psABI has it for callee-saved registers. libdw's x86-64
            // defaults name DWARF register 0 where rbx (3) is meant, so an
            // unmentioned rbx reads as undefined: undefined counts as the
            // same value, and an explicit DW_CFA_undefined cannot be told.
            case RegisterRule::undefined:
            case RegisterRule::same_value: return regs[r];
            case RegisterRule::at_cfa: {
                const auto base = explorer_.stack_offset(cfa);
                if (!base) return std::nullopt;
                std::optional<z3::expr> value;
                for (std::int64_t i = 0; i < 8; ++i) {
                    const auto byte = p.stack.find(*base + rule.offset + i);
                    if (byte == p.stack.end()) return std::nullopt;
                    value = value ? z3::concat(byte->second, *value) : byte->second;
                }
                return value->simplify();
            }
            case RegisterRule::cfa_plus: return (cfa + explorer_.ctx().bv_val(rule.offset, 64)).simplify();
            case RegisterRule::in_register:
                if (rule.dwarf < 0 || rule.dwarf >= 16) return std::nullopt;
                return regs[kByDwarfNumber[rule.dwarf]];
            case RegisterRule::expression: return std::nullopt;
        }
        return std::nullopt;
    }

    // Whether `value` is `expected` for every input of the path: at once
    // where they are the same term.
    bool holds(Path& p, const z3::expr& value, const z3::expr& expected) {
        if (z3::eq(value, expected)) return true;
        const z3::expr claim = value == expected;
        if (claim.simplify().is_true()) return true;
        return explorer_.solver().ask(p.conditions, !claim).result == z3::unsat;
    }

    Explorer& explorer_;
    Tables& tables_;
    const std::string prefix_;
    const Hold hold_;
    std::optional<bool> described_;  // whether the tables describe the entry
    std::uint64_t at_ = 0;           // the instruction being unwound from
    std::set<std::string> found_;
    std::vector<Violation> order_;
};

UnwindCheck::UnwindCheck(const ElfView& elf, const ElfSection& text, const RoutineFacts& facts, Explorer& explorer,
                         bool unwind_tables) {
    using Hold = Unwinder::Hold;
    std::vector<std::string> problems;
    // A linked module's tables describe its other objects too: without the
    // routine's, they must only have no rules for its code.
    const bool linked = elf.linked();
    const auto add = [&](const std::string& name, const std::string& prefix, Hold hold) {
        tables_.push_back(std::make_unique<Tables>(elf, text, facts.type_hash_symbol, name, problems));
        if (tables_.back()->usable()) {
            unwinders_.push_back(std::make_unique<Unwinder>(explorer, *tables_.back(), prefix, hold));
        }
    };
    if (unwind_tables) {
        add(".eh_frame", "", Hold::every_instruction);
    } else if (linked) {
        if (elf.section_named(".eh_frame") != nullptr) add(".eh_frame", "", Hold::no_instruction);
    } else {
        for (const ElfSection& s : elf.sections) {
            if (s.name == ".eh_frame" || s.type == SHT_X86_64_UNWIND) {
                problems.push_back("the build ships no unwind tables, and the object carries " + s.name);
            }
        }
    }
    // What debuggers prefer to .eh_frame, where the object has it.
    if (elf.section_named(".debug_frame") != nullptr) {
        add(".debug_frame", "by .debug_frame, ", linked ? Hold::where_described : Hold::every_instruction);
    }
    for (const std::string& what : problems) problems_.push_back({verify::Rule::unwind_tables, what});
}

UnwindCheck::~UnwindCheck() = default;

void UnwindCheck::step(Path& p, const x86::Instruction& insn) {
    run_[insn.address] = insn.next();
    const bool call = insn.operation == x86::Operation::call;
    if ((call || insn.operation == x86::Operation::jmp || insn.operation == x86::Operation::jcc) &&
        !insn.operands.empty() && insn.operands[0].kind == x86::Operand::kImmediate) {
        transfers_[insn.address] = {insn.address + insn.immediate_offset,
                                    static_cast<std::uint64_t>(insn.operands[0].value), call};
    }
    for (const auto& u : unwinders_) u->step(p, insn);
}

std::vector<Violation> UnwindCheck::violations() const {
    std::vector<Violation> all = problems_;
    // Each table's FDEs against the functions, where its own problems end;
    // the last table's first, so that the earlier places stay.
    for (auto t = tables_.rbegin(); t != tables_.rend(); ++t) {
        const std::optional<std::size_t> at = (*t)->functions_at();
        if (!at) continue;
        std::vector<Violation> found;
        for (const std::string& what : (*t)->function_problems(run_, transfers_))
            found.push_back({Rule::unwind_tables, what});
        all.insert(all.begin() + static_cast<std::ptrdiff_t>(*at), found.begin(), found.end());
    }
    for (const auto& u : unwinders_) all.insert(all.end(), u->violations().begin(), u->violations().end());
    return all;
}

}  // namespace syscall_ret::verify
