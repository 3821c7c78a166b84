/* SPDX-License-Identifier: MIT */
// The routine's unwind tables, read with libdw's CFI reader, against its
// machine code: for every instruction of every path the explorer follows,
// unwinding by the tables from the state the instruction starts in must give
// the caller's frame back (the CFA 8 above the entry's stack pointer, the
// return address at CFA-8, every callee-saved register's entry value), and
// the FDEs must describe exactly the functions of the routine's section.
#ifndef VERIFY_RULES_UNWIND_TABLES_H
#define VERIFY_RULES_UNWIND_TABLES_H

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
    UnwindCheck(const ElfView& elf, const ElfSection& text, const RoutineFacts& facts, Explorer& explorer);
    ~UnwindCheck() override;
    UnwindCheck(const UnwindCheck&) = delete;
    UnwindCheck& operator=(const UnwindCheck&) = delete;

    void step(Path& p, const x86::Instruction& insn) override;

    // Each broken rule found so far, once.
    std::vector<Violation> violations() const;

private:
    class Tables;
    class Unwinder;
    std::vector<Violation> problems_;
    std::unique_ptr<Tables> tables_;
    std::unique_ptr<Unwinder> unwinder_;
};

}  // namespace syscall_ret::verify

#endif
