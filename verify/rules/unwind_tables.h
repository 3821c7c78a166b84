/* SPDX-License-Identifier: MIT */
// The routine's unwind tables, read with libdw's CFI reader, against its
// machine code: for every instruction of every path the explorer follows,
// unwinding by the tables from the state the instruction starts in must give
// the caller's frame back (the CFA 8 above the entry's stack pointer, the
// return address at CFA-8, every callee-saved register's entry value), and
// the FDEs must describe exactly the functions of the routine's section (its
// symbols', and the code run outside them, as a helper whose local symbol was
// stripped is), once the exploration has run. The same holds of .debug_frame, which debuggers prefer, where the object
// has it.
#ifndef VERIFY_RULES_UNWIND_TABLES_H
#define VERIFY_RULES_UNWIND_TABLES_H

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "verify/elf/elf_view.h"
#include "verify/report/violation.h"
#include "verify/rules/routine_facts.h"
#include "verify/symbolic/explorer.h"

namespace syscall_ret::verify {

// An observer of the exploration of the routine's section `text` of `elf`.
// What is wrong with the tables themselves it finds when it is made; what
// is wrong at an instruction, as the exploration reaches it.
class UnwindCheck : public Observer {
public:
    // With `unwind_tables`, the build ships them: .eh_frame is proved;
    // without, the object must carry none. Its .debug_frame, where it has
    // one, is proved either way.
    UnwindCheck(const ElfView& elf, const ElfSection& text, const RoutineFacts& facts, Explorer& explorer,
                bool unwind_tables);
    ~UnwindCheck() override;
    UnwindCheck(const UnwindCheck&) = delete;
    UnwindCheck& operator=(const UnwindCheck&) = delete;

    void step(Path& p, const x86::Instruction& insn) override;

    // Each broken rule found so far, once.
    std::vector<Violation> violations() const;

private:
    class Tables;
    class Unwinder;
    // A call or jump run, by where it is: its target field and target.
    struct Transfer {
        std::uint64_t field, target;
        bool call;
    };
    std::vector<Violation> problems_;
    std::vector<std::unique_ptr<Tables>> tables_;
    std::vector<std::unique_ptr<Unwinder>> unwinders_;
    std::map<std::uint64_t, std::uint64_t> run_;  // each instruction run: its start and end
    std::map<std::uint64_t, Transfer> transfers_;
};

}  // namespace syscall_ret::verify

#endif
