/* SPDX-License-Identifier: MIT */
// The routine's unwind tables, read with libdw's CFI reader, against its
// machine code: for every instruction of every path the explorer follows,
// unwinding by the tables from the state the instruction starts in must give
// the caller's frame back (the CFA 8 above the entry's stack pointer, the
// return address at CFA-8, every callee-saved register's entry value), and
// the FDEs must describe exactly the functions of the routine's section.
#ifndef VERIFY_UNWIND_TABLES_H
#define VERIFY_UNWIND_TABLES_H

#include <string>
#include <vector>

#include "verify/elf_view.h"
#include "verify/routine_facts.h"

namespace syscall_ret::verify {

// What is wrong with the unwind tables of the routine `facts` describe in
// `elf`; empty when they hold everywhere. Nothing when the object holds no
// code to check them against: the object contract says why.
std::vector<std::string> unwind_table_violations(const ElfView& elf, const RoutineFacts& facts);

}  // namespace syscall_ret::verify

#endif
