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

#include "verify/report/hex.h"
#include "verify/x86/abi.h"

namespace syscall_ret::verify {

namespace {

// Where the unwind tables are laid out for libdw, the routine's section
// being at address 0: far enough that no FDE of the section reaches it.
constexpr std::uint64_t kEhFrameAddress = 0x10000000;

// The FDE pointer encoding of every x86-64 compiler: pc-relative, signed 32 bits.
constexpr std::uint8_t kPcrelSdata4 = DW_EH_PE_pcrel | DW_EH_PE_sdata4;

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
    if (!value && location == 1 && ops[0].atom == DW_OP_bregx && ops[0].number2 == 0) {
        rule.kind = RegisterRule::in_register;
        rule.dwarf = static_cast<int>(ops[0].number);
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

}  // namespace

// The object's .eh_frame through libdw, with the routine's section at address
// 0: the FDEs' pc-relative references into it, which the object leaves to the
// linker, applied to a copy of the image.
class UnwindCheck::Tables {
public:
    // The type hash's symbol names no code: no FDE describes it.
    Tables(const ElfView& elf, const ElfSection& text, const std::string& type_hash_symbol,
           std::vector<std::string>& problems)
        : elf_(elf), text_(text), type_hash_symbol_(type_hash_symbol), problems_(problems) {
        const ElfSection* eh_frame = nullptr;
        for (const ElfSection& s : elf.sections) {
            if (s.name != ".eh_frame") continue;
            if (eh_frame != nullptr) problems_.push_back("more than one .eh_frame section");
            eh_frame = &s;
        }
        if (eh_frame == nullptr) {
            problems_.push_back("no .eh_frame: no unwinder, debugger or profiler can step out of " + text.name);
            return;
        }
        // A linked module's tables are relocated already, at the addresses
        // it is loaded at; they describe every object of the module, and
        // the code as run is what they are held to.
        const bool linked = elf.file_type == ET_EXEC || elf.file_type == ET_DYN;
        if (linked) {
            image_ = elf_.image;
            bias_ = text.address;
        } else if (!lay_out(*eh_frame)) {
            return;
        }
        elf_handle_ = elf_memory(image_.data(), image_.size());
        cfi_ = elf_handle_ != nullptr ? dwarf_getcfi_elf(elf_handle_) : nullptr;
        if (cfi_ == nullptr) {
            problems_.push_back(std::string("libdw reads no unwind tables: ") + dwarf_errmsg(-1));
            return;
        }
        if (!linked) read_fdes(*eh_frame);
    }
    ~Tables() {
        if (cfi_ != nullptr) dwarf_cfi_end(cfi_);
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
        std::free(frame);
        return &*row;
    }

private:
    bool lay_out(const ElfSection& eh_frame) {
        image_ = elf_.image;
        Elf64_Ehdr header;
        if (image_.size() < sizeof header) return broken("no ELF header in the image");
        std::memcpy(&header, image_.data(), sizeof header);
        if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
            header.e_shoff > image_.size() || eh_frame.index >= header.e_shnum ||
            (image_.size() - header.e_shoff) / sizeof(Elf64_Shdr) < header.e_shnum) {
            return broken("section headers not those of a 64-bit object");
        }
        Elf64_Shdr frame;
        char* at = image_.data() + header.e_shoff + eh_frame.index * sizeof(Elf64_Shdr);
        std::memcpy(&frame, at, sizeof frame);
        frame.sh_addr = kEhFrameAddress;
        std::memcpy(at, &frame, sizeof frame);
        for (const ElfRelocation& r : elf_.relocations) {
            if (r.target_section != eh_frame.index) continue;
            const ElfSymbol* symbol = elf_.symbol_of(r);
            // Other relocations the object contract refuses.
            if (r.type != R_X86_64_PC32 || symbol == nullptr || symbol->section_index != text_.index) continue;
            if (r.offset > frame.sh_size || frame.sh_size - r.offset < 4 || frame.sh_offset > image_.size() ||
                image_.size() - frame.sh_offset < frame.sh_size) {
                return broken("a relocation beyond .eh_frame");
            }
            const auto value = static_cast<std::int32_t>(symbol->value + static_cast<std::uint64_t>(r.addend) -
                                                         (kEhFrameAddress + r.offset));
            std::memcpy(image_.data() + frame.sh_offset + r.offset, &value, 4);
        }
        return true;
    }

    bool broken(const std::string& what) {
        problems_.push_back(what);
        return false;
    }

    // Every FDE, with its CIE, decoded: each must describe one function of
    // the routine's section, whole, and each function have one.
    void read_fdes(const ElfSection& eh_frame) {
        Elf_Scn* scn = elf_getscn(elf_handle_, eh_frame.index);
        Elf_Data* data = scn != nullptr ? elf_rawdata(scn, nullptr) : nullptr;
        const unsigned char* ident = reinterpret_cast<const unsigned char*>(elf_getident(elf_handle_, nullptr));
        if (data == nullptr || ident == nullptr) {
            problems_.push_back("cannot read .eh_frame");
            return;
        }
        std::map<Dwarf_Off, bool> cies;  // by offset: whether its FDEs are encoded as every compiler does
        std::map<std::pair<std::uint64_t, std::uint64_t>, int> fdes;
        Dwarf_Off offset = 0, next = 0;
        for (Dwarf_CFI_Entry entry; offset < data->d_size; offset = next) {
            const int result = dwarf_next_cfi(ident, data, true, offset, &next, &entry);
            if (result == 1) break;
            if (result != 0) {
                problems_.push_back("malformed .eh_frame at +" + hex(offset) + ": " + dwarf_errmsg(-1));
                return;
            }
            if (dwarf_cfi_cie_p(&entry)) {
                const std::string augmentation = entry.cie.augmentation;
                const bool plain = augmentation == "zR" && entry.cie.augmentation_data_size == 1 &&
                                   entry.cie.augmentation_data[0] == kPcrelSdata4;
                if (!plain) {
                    problems_.push_back("the CIE at +" + hex(offset) + " has the augmentation \"" + augmentation +
                                        "\": only \"zR\" with pc-relative 32-bit pointers, no personality routine "
                                        "or language-specific data");
                }
                cies[offset] = plain;
                continue;
            }
            const auto cie = cies.find(entry.fde.CIE_pointer);
            if (cie == cies.end() || !cie->second) {
                if (cie == cies.end()) problems_.push_back("the FDE at +" + hex(offset) + " has no CIE before it");
                continue;
            }
            const auto* base = static_cast<const unsigned char*>(data->d_buf);
            std::int32_t begin, range;
            if (entry.fde.end - entry.fde.start < 8) {
                problems_.push_back("the FDE at +" + hex(offset) + " is truncated");
                continue;
            }
            std::memcpy(&begin, entry.fde.start, 4);
            std::memcpy(&range, entry.fde.start + 4, 4);
            const std::uint64_t start = kEhFrameAddress + static_cast<std::uint64_t>(entry.fde.start - base) +
                                        static_cast<std::uint64_t>(begin);
            const std::uint64_t end = start + static_cast<std::uint32_t>(range);
            ++fdes[{start, end}];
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
        std::map<std::uint64_t, std::uint64_t> ends;
        for (const ElfSymbol& s : elf_.symbols) {
            if (s.table != ".symtab" || s.section_index != text_.index || s.name == type_hash_symbol_) continue;
            if (s.type != STT_FUNC && (s.type != STT_NOTYPE || s.size == 0)) continue;
            std::uint64_t& end = ends.try_emplace(s.value, s.value).first->second;
            end = std::max(end, s.value + s.size);
        }
        const std::set<std::pair<std::uint64_t, std::uint64_t>> functions(ends.begin(), ends.end());
        for (const auto& [range, count] : fdes) {
            if (count > 1) {
                problems_.push_back(std::to_string(count) + " FDEs describe +" + hex(range.first) + " to +" +
                                    hex(range.second));
            }
            if (functions.count(range) == 0 && range.second <= text_.size) {
                problems_.push_back("an FDE describes +" + hex(range.first) + " to +" + hex(range.second) +
                                    ", which is no function of " + text_.name);
            }
        }
        for (const auto& f : functions) {
            if (fdes.count(f) == 0) {
                problems_.push_back("no FDE describes the function at +" + hex(f.first) + " to +" + hex(f.second));
            }
        }
    }

    const ElfView& elf_;
    const ElfSection& text_;
    const std::string& type_hash_symbol_;
    std::vector<std::string>& problems_;
    std::vector<char> image_;
    std::uint64_t bias_ = 0;  // the address of the code's offset 0 in the tables
    Elf* elf_handle_ = nullptr;
    Dwarf_CFI* cfi_ = nullptr;
    std::map<std::uint64_t, std::optional<Row>> rows_;
};

// Unwinds by the tables from the state each instruction starts in, through
// every call into the section's own code, out to the routine's caller.
class UnwindCheck::Unwinder {
public:
    Unwinder(Explorer& explorer, Tables& tables) : explorer_(explorer), tables_(tables) {}

    void step(Path& p, const x86::Instruction& insn) {
        at_ = insn.address;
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
            const RegisterRule& ra = row->rules[kReturnColumn];
            if (ra.kind != RegisterRule::at_cfa || ra.offset != -8) {
                add(at + ": the return address is " + describe(ra) + ", not at CFA-8");
                return;
            }
            std::vector<z3::expr> caller = regs;
            for (const x86::Register r : kCalleeSaved) {
                const auto value = recover(p, regs, cfa, row->rules[dwarf_number(r)], r);
                if (!value) {
                    add(at + ": the caller's " + x86::kRegisterNames[r] + " is " +
                        describe(row->rules[dwarf_number(r)]) + ", which holds no value the path knows");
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
            if (!holds(p, regs[r] == explorer_.entry_value(r))) {
                add(explorer_.where(insn) + ": unwinding gives the caller a " + x86::kRegisterNames[r] +
                    " other than its own");
            }
        }
    }

    const std::vector<Violation>& violations() const { return order_; }

private:
    void add(const std::string& what) {
        if (found_.insert(what).second) order_.push_back({verify::Rule::unwind_tables, what, at_});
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

    // Whether `claim` holds for every input of the path.
    bool holds(Path& p, const z3::expr& claim) {
        if (claim.simplify().is_true()) return true;
        return explorer_.solver().ask(p.conditions, !claim).result == z3::unsat;
    }

    Explorer& explorer_;
    Tables& tables_;
    std::uint64_t at_ = 0;  // the instruction being unwound from
    std::set<std::string> found_;
    std::vector<Violation> order_;
};

UnwindCheck::UnwindCheck(const ElfView& elf, const ElfSection& text, const RoutineFacts& facts, Explorer& explorer) {
    std::vector<std::string> problems;
    tables_ = std::make_unique<Tables>(elf, text, facts.type_hash_symbol, problems);
    for (const std::string& what : problems) problems_.push_back({verify::Rule::unwind_tables, what});
    if (tables_->usable()) unwinder_ = std::make_unique<Unwinder>(explorer, *tables_);
}

UnwindCheck::~UnwindCheck() = default;

void UnwindCheck::step(Path& p, const x86::Instruction& insn) {
    if (unwinder_) unwinder_->step(p, insn);
}

std::vector<Violation> UnwindCheck::violations() const {
    std::vector<Violation> all = problems_;
    if (unwinder_) all.insert(all.end(), unwinder_->violations().begin(), unwinder_->violations().end());
    return all;
}

}  // namespace syscall_ret::verify
