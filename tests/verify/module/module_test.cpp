// SPDX-License-Identifier: MIT
// The command on linked modules, as each kind of link makes them with GCC
// and clang: the routine compiled as its target compiles it, linked into a
// shared object, a static or static-pie program, with link-time
// optimization around it, identical-code folding, section collection, CET
// marks, stripped beside its debug file. Each case is a link with GCC,
// with clang or with each; each right link passes, each wrong one is
// refused naming its rule, as the command prints it.
#include <dwarf.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"
#include "tests/verify/fixtures/fixtures.h"
#include "verify/elf/elf_view.h"
#include "verify/report/rule.h"

namespace {

using namespace syscall_ret::verify;

// What changes the module after its link.
enum class Patch {
    none,
    routine_byte,
    helper_ret,
    writable_code,
    empty_search_table,
    short_fde,
    relocation_into_routine,
    relocation_before_entry,
    debug_frame_cfa,
    load_over_routine,
    relro_over_code,
    packed_relocation_into_routine,
    search_entry_early,
    no_section_headers,
    load_misaligned,
    debug_info_version,
};

// The compilers a case links with: each its C and C++ compilers.
enum class Compilers { gcc, clang, both };

// In a case's arguments, replaced by what its compiler gives: the C++
// compiler's command as a build names it (g++, clang++); and what a build
// names of a module's compiler, nothing for GCC, whose module's .comment
// names it, clang for clang, whose module's .comment GCC's start files name
// too.
const std::string kCommand = "<the compiler's command>";
const std::string kNamed = "<the compiler, where .comment does not name it>";

struct Case {
    std::string name;  // with both compilers, each link's is the name and the compiler's
    Compilers compilers;
    std::string build;  // shell commands that make ./module from the objects
    std::vector<std::string> arguments;
    int status;
    std::string output;  // a part of what the command prints
    // The rule it breaks, printed as the command names it: a module's
    // rule the one of them broken, another rule with none of a module's.
    std::optional<Rule> rule{};
    Patch patch = Patch::none;
    std::string file = "module";  // what the command checks
    // Shell commands run after the patch, which must succeed: the wrong
    // module's behaviour, where a program of ./prog shows it.
    std::string after{};
};

// The routine, the accessor and a caller, as the routine's target compiles
// them ($RF: what the case adds to the routine's and the accessor's flags,
// $CF to the caller's).
const std::string kObjects = "flags=\"-std=c++20 -I" SOURCE_DIR
                             " -O2 -fno-exceptions -fasynchronous-unwind-tables -fno-lto -fPIC\"\n"
                             "$CXX $flags $RF -c " SOURCE_DIR
                             "/syscall/syscall_ret.cpp -o r.o\n"
                             "$CXX $flags $RF -c " SOURCE_DIR
                             "/platform/errno/errno_location.cpp -o e.o\n"
                             "$CC -O2 -fPIC $CF -c " MODULE_TESTS "/caller.c -o c.o\n";

std::string fixture(const char* name) { return shell_quote(contract_fixture(name).object); }

// A stripped module, its debug file where its build-id names it under ./debug.
const std::string kStrip =
    "id=$(readelf -n module | sed -n 's/.*Build ID: //p')\n"
    "mkdir -p debug/.build-id/$(echo $id | cut -c1-2)\n"
    "objcopy --only-keep-debug module debug/.build-id/$(echo $id | cut -c1-2)/$(echo $id | cut -c3-).debug\n"
    "strip module\n";

// Where the module's build-id names its debug file ($debug), and another
// link's debug file, other.debug.
const std::string kOtherDebugFile =
    "id=$(readelf -n module | sed -n 's/.*Build ID: //p')\n"
    "mkdir -p debug/.build-id/$(echo $id | cut -c1-2)\n"
    "debug=debug/.build-id/$(echo $id | cut -c1-2)/$(echo $id | cut -c3-).debug\n"
    "objcopy --only-keep-debug other other.debug\n";

// A program of the module's forward(), built beside it: its exit status
// the low byte of forward(-argc), 255 for -1, which the right routine
// returns for -4095 (4095 arguments, its name with 4094 more).
const std::string kProgram =
    "printf 'long forward(unsigned long);\\nint main(int c, char **v) { (void)v; return (int)forward(-(unsigned "
    "long)c); }\\n' > p.c\n"
    "$CC p.c ./module -o prog\n"
    "status=0; ./prog $(seq 4094) || status=$?; test $status -eq 255\n";
// The same program once the module is changed: -4095 taken as a success.
const std::string kSuccessFor4095 = "status=0; ./prog $(seq 4094) || status=$?; test $status -eq 1\n";
// ... or a crash on the first call (SIGSEGV).
const std::string kCrashes = "status=0; ./prog || status=$?; test $status -eq 139\n";

const std::string kHolds = "every rule holds";

// The routine's object stripped `how`, checked as an object or in an
// archive beside the accessor's: the failure path's local symbol gone, its
// code and unwind entry as they were; the compiler named by the build.
Case stripped(const char* name, Compilers compilers, const std::string& how, const std::string& file) {
    const std::string archive = file == "routine.a" ? "ar rc routine.a r.o e.o\n" : "";
    return {name,
            compilers,
            "strip " + how + " r.o\n! readelf -s r.o | grep -q __syscall_ret_fail\n" + archive,
            {"--compiler", kCommand},
            0,
            kHolds,
            std::nullopt,
            Patch::none,
            file};
}

const std::vector<Case> kCases = {
    stripped("locals_stripped_object", Compilers::both, "-x", "r.o"),
    stripped("unneeded_stripped_object_gcc", Compilers::gcc, "--strip-unneeded", "r.o"),
    stripped("unneeded_stripped_archive_clang", Compilers::clang, "--strip-unneeded", "routine.a"),
    stripped("comment_stripped_archive_gcc", Compilers::gcc, "-x -R .comment", "routine.a"),
    stripped("comment_stripped_object_clang", Compilers::clang, "-x -R .comment", "r.o"),
    stripped("library_stripped_archive", Compilers::both, "-x -R .note -R .comment", "routine.a"),
    {"comment_stripped_unnamed_compiler",
     Compilers::gcc,
     "strip -x -R .comment r.o\nar rc routine.a r.o e.o",
     {},
     2,
     "no .comment section names the compiler: the ceilings need the compiler that made it named",
     std::nullopt,
     Patch::none,
     "routine.a"},
    {"library_stripped_wrong_routine_gcc",
     Compilers::gcc,
     "$CC -O2 -fPIC -ffunction-sections -fasynchronous-unwind-tables -c " MODULE_TESTS
     "/wrong_routine.c -o w.o\nstrip -x -R .note -R .comment w.o\nar rc routine.a w.o e.o",
     {"--compiler", "gcc"},
     1,
     "broken: translation proof/result: rax is not the translated result",
     Rule::result,
     Patch::none,
     "routine.a"},

    {"shared", Compilers::both, "$CC -shared r.o e.o c.o -o module", {kNamed}, 0, kHolds},
    {"static", Compilers::both, "$CC -static r.o e.o c.o -o module", {kNamed}, 0, kHolds},
    // Linked as a C library links itself, with what such a library holds
    // beside the routine: its dynamic relocations, of load-time choices and
    // thread-local variables among them, and symbol versions.
    {"c_library",
     Compilers::both,
     "$CC -O2 -fPIC -c " MODULE_TESTS "/c_library.c -o l.o\n"
     "$CC -shared -nostdlib -Wl,--version-script=" MODULE_TESTS
     "/c_library.map -Wl,-z,now -Wl,--build-id r.o e.o l.o -o module\n"
     "for r in IRELATIVE TPOFF64 DTPMOD64 JUMP_SLOT; do readelf -rW module | grep -q R_X86_64_$r; done\n"
     "readelf -W --dyn-syms module | grep -q 'lib_close@LIB_1.0'",
     {kNamed, "--callers"},
     0,
     kHolds},
    {"static_pie", Compilers::both, "$CC -static-pie r.o e.o c.o -o module", {kNamed}, 0, kHolds},
    // The library optimized at link time, the routine machine code all the same.
    {"lto_library_gcc",
     Compilers::gcc,
     "CF=-flto\n" + kObjects + "$CC -flto -shared r.o e.o c.o -o module",
     {},
     0,
     kHolds},
    {"thin_lto_lld_clang",
     Compilers::clang,
     "CF=-flto=thin\n" + kObjects + "$CC -fuse-ld=lld -flto=thin -shared r.o e.o c.o -o module",
     {"--compiler", "clang"},
     0,
     kHolds},
    {"no_plt",
     Compilers::both,
     "RF=-fno-plt CF=-fno-plt\n" + kObjects + "$CC -shared r.o e.o c.o -o module",
     {kNamed},
     0,
     kHolds},
    // A library that ships no unwind tables: the routine's FDE-less, which
    // --no-unwind-tables asks; the module's other objects may have theirs.
    {"no_unwind_tables_gcc",
     Compilers::gcc,
     "RF='-fno-asynchronous-unwind-tables -fno-unwind-tables' CF='-fno-asynchronous-unwind-tables "
     "-fno-unwind-tables'\n" +
         kObjects + "$CC -shared r.o e.o c.o -o module",
     {"--no-unwind-tables"},
     0,
     kHolds},
    // The routine's call-frame rules in .debug_frame instead, which the
    // module keeps and a debugger reads: proved as .eh_frame would be.
    {"debug_frame_gcc",
     Compilers::gcc,
     "RF='-g -fno-asynchronous-unwind-tables -fno-unwind-tables'\n" + kObjects +
         "$CC -shared r.o e.o c.o -o module\nreadelf -S module | grep -q debug_frame",
     {"--no-unwind-tables"},
     0,
     kHolds},
    {"debug_frame_changed_gcc",
     Compilers::gcc,
     "RF='-g -fno-asynchronous-unwind-tables -fno-unwind-tables'\n" + kObjects + "$CC -shared r.o e.o c.o -o module",
     {"--no-unwind-tables"},
     1,
     "broken: unwind tables: by .debug_frame, ",
     Rule::unwind_tables,
     Patch::debug_frame_cfa},
    {"unwind_tables_unasked_gcc",
     Compilers::gcc,
     "$CC -shared r.o e.o c.o -o module",
     {"--no-unwind-tables"},
     1,
     "the build ships no unwind tables, and they have rules for it",
     Rule::unwind_tables},
    // The accessor's GOT call, which ld relaxes to addr32 call.
    {"relaxed_got_call",
     Compilers::gcc,
     "$CC -shared " + fixture("accessor_through_got") + " e.o -o module",
     {"--no-ceilings"},
     0,
     kHolds},
    {"gc_sections", Compilers::both, "$CC -Wl,--gc-sections r.o e.o c.o -o module", {kNamed}, 0, kHolds},
    // The routine's section an output section of its own: its accessor call leaves it.
    {"unique_section",
     Compilers::both,
     "$CC -shared -Wl,--unique=.text.__syscall_ret r.o e.o c.o -o module\n"
     "readelf -SW module | grep -q ' .text.__syscall_ret '",
     {kNamed},
     0,
     kHolds},
    {"icf_lld", Compilers::both, "$CC -fuse-ld=lld -Wl,--icf=all -shared r.o e.o c.o -o module", {kNamed}, 0, kHolds},
    // Relative relocations packed (DT_RELR), text relocations elsewhere among them.
    {"packed_relocations_gcc",
     Compilers::gcc,
     "$CC -shared -Wl,-z,pack-relative-relocs r.o e.o c.o -o module",
     {},
     0,
     kHolds},
    {"packed_relocations_lld_clang",
     Compilers::clang,
     "$CC -fuse-ld=lld -shared -Wl,--pack-dyn-relocs=relr r.o e.o c.o -o module",
     {"--compiler", "clang"},
     0,
     kHolds},
    {"packed_text_relocation_elsewhere",
     Compilers::gcc,
     "$CC -c " MODULE_TESTS "/text_relocation.S -o t.o\n"
     "$CC -shared -Wl,-z,notext -Wl,-z,pack-relative-relocs r.o e.o t.o -o module",
     {},
     0,
     kHolds},
    // Marked for IBT and SHSTK, every object of the module: without the
    // host's start files, which may carry no marks.
    {"cet",
     Compilers::both,
     "RF=-fcf-protection CF=-fcf-protection\n" + kObjects +
         "$CC -shared -nostartfiles r.o e.o c.o -o module\nreadelf -n module | grep -q 'IBT, SHSTK'",
     {kNamed},
     0,
     kHolds},
    // The marks the build asked for: the module's as the loader reads
    // them, or none where the host's start files carry none.
    {"cet_marks_asked_gcc",
     Compilers::gcc,
     "RF=-fcf-protection CF=-fcf-protection\n" + kObjects + "$CC -shared -nostartfiles r.o e.o c.o -o module",
     {"--marks", "ibt,shstk"},
     0,
     kHolds},
    {"cet_marks_asked_start_files_gcc",
     Compilers::gcc,
     "RF=-fcf-protection CF=-fcf-protection\n" + kObjects + "$CC -shared r.o e.o c.o -o module",
     {"--marks", "ibt,shstk"},
     0,
     kHolds},
    // The routine's compilation unit names its compiler, which the
    // module's .comment, naming GCC's start files too, does not.
    {"debug_info_names_clang",
     Compilers::clang,
     "RF=-g\n" + kObjects + "$CC -shared r.o e.o c.o -o module",
     {},
     0,
     "module: clang, ceilings"},
    // A .debug_frame that describes another object's code, not the
    // routine's: held to nothing of the routine.
    {"debug_frame_of_another_object",
     Compilers::gcc,
     kObjects + "$CC -g -O2 -fPIC -fno-asynchronous-unwind-tables -c " MODULE_TESTS
                "/caller.c -o k.o\n$CC -shared r.o e.o k.o -o module\nreadelf -S module | grep -q .debug_frame",
     {"--compiler", "gcc"},
     0,
     "every rule holds"},
    // The routine's own unit decides, not the first: a clang unit linked
    // before GCC's routine.
    {"routine_unit_after_another_compilers",
     Compilers::gcc,
     "RF=-g\n" + kObjects + "clang -g -O2 -fPIC -c " MODULE_TESTS "/caller.c -o k.o\n$CC -shared k.o r.o e.o -o module",
     {},
     0,
     "module: gcc, ceilings"},
    // A program with debugging information of its own, linked against a
    // library built without: none reaches the routine, and the .comment decides.
    {"program_debug_info_elsewhere_gcc",
     Compilers::gcc,
     "CF=-g\n" + kObjects + "ar rc lib.a r.o e.o\n$CC c.o lib.a -o module\nreadelf -S module | grep -q debug_info",
     {},
     0,
     "compiler: by the .comment section (no compilation unit of its debugging information names the producer of "
     "the code at "},
    {"program_debug_info_elsewhere_clang",
     Compilers::clang,
     "CF=-g\n" + kObjects + "ar rc lib.a r.o e.o\n$CC c.o lib.a -o module",
     {},
     2,
     "no compilation unit of its debugging information names the producer of the code at"},
    // Debugging sections libdw 0.188 cannot read, decompressed by the verifier itself.
    {"zstd_debug_info_clang",
     Compilers::clang,
     "RF=-g\n" + kObjects +
         "$CC -shared -Wl,--compress-debug-sections=zstd r.o e.o c.o -o module\n"
         "readelf -S module | grep -A1 debug_info | grep -q ' C '",
     {},
     0,
     "compiler: by the routine's compilation unit"},
    {"zstd_debug_file_gcc",
     Compilers::gcc,
     "RF=-g\n" + kObjects + "$CC -shared -Wl,--compress-debug-sections=zstd r.o e.o c.o -o module\n" + kStrip,
     {"--debug-dir", "debug"},
     0,
     "compiler: by the routine's compilation unit"},
    // Split debugging information without its .dwo: the skeleton names no producer.
    {"split_dwarf_without_dwo_gcc",
     Compilers::gcc,
     "RF='-g -gsplit-dwarf'\n" + kObjects + "rm r.dwo\n$CC -shared r.o e.o c.o -o module",
     {},
     0,
     "compiler: by the .comment section ("},
    // A unit libdw cannot read: its version made 99.
    {"damaged_unit_gcc",
     Compilers::gcc,
     "RF=-g\n" + kObjects + "$CC -shared r.o e.o c.o -o module",
     {},
     0,
     "compiler: by the .comment section (libdw cannot read the compilation unit at +0x0",
     std::nullopt,
     Patch::debug_info_version},
    {"stripped_with_debug_file_gcc",
     Compilers::gcc,
     "RF=-g\n" + kObjects + "$CC -shared r.o e.o c.o -o module\n" + kStrip,
     {"--debug-dir", "debug"},
     0,
     kHolds},
    // strip -x keeps the symbol table, of global symbols only.
    {"locals_stripped_with_debug_file",
     Compilers::gcc,
     "$CC -shared r.o e.o c.o -o module\n" + kStrip.substr(0, kStrip.rfind("strip module")) + "strip -x module\n",
     {"--debug-dir", "debug"},
     0,
     kHolds},
    {"stripped_with_debug_file_clang",
     Compilers::clang,
     "$CC -shared r.o e.o c.o -o module\n" + kStrip,
     {"--compiler", "clang", "--debug-dir", "debug"},
     0,
     kHolds},

    // Refused.
    {"stripped_without_debug_file",
     Compilers::gcc,
     "$CC -shared r.o e.o c.o -o module\nstrip module",
     {"--debug-dir", "debug"},
     2,
     "is stripped, and its debug file debug/.build-id/"},
    // Another link's debug file where the module's build-id names one: by
    // its own build-id, and with the module's build-id note copied in.
    {"debug_file_of_another_link",
     Compilers::gcc,
     "$CC -shared r.o e.o c.o -o module\n$CC -shared e.o c.o r.o -o other\n" + kOtherDebugFile +
         "cp other.debug \"$debug\"\nstrip module",
     {"--debug-dir", "debug"},
     2,
     "does not describe module: its build-id is "},
    {"debug_file_of_another_link_with_the_build_id",
     Compilers::gcc,
     "$CC -shared r.o e.o c.o -o module\n$CC -shared e.o c.o r.o -o other\n" + kOtherDebugFile +
         "objcopy --dump-section .note.gnu.build-id=id.bin module\n"
         "objcopy --update-section .note.gnu.build-id=id.bin other.debug \"$debug\"\nstrip module",
     {"--debug-dir", "debug"},
     2,
     "does not describe module: it puts __syscall_ret at "},
    // Modules the loader refuses, or the reader: nothing checked, the
    // reason named.
    {"no_section_headers",
     Compilers::gcc,
     "$CC -shared r.o e.o c.o -o module",
     {},
     2,
     "module: no section headers",
     std::nullopt,
     Patch::no_section_headers},
    {"segment_offset_in_another_place_of_its_page",
     Compilers::gcc,
     "$CC -shared r.o e.o c.o -o module",
     {},
     2,
     "(PT_LOAD) loads +0x1001 at 0x1000, another place in the page: the loader refuses it",
     std::nullopt,
     Patch::load_misaligned},
    {"no_routine",
     Compilers::gcc,
     "$CC -shared e.o -o module",
     {},
     1,
     "broken: module/routine: the module holds no function __syscall_ret",
     Rule::module_routine},
    {"exports_the_routine",
     Compilers::gcc,
     "$CC -shared " + fixture("exported_routine") + " e.o -o module",
     {"--no-ceilings"},
     1,
     "broken: module/not exported: the module exports __syscall_ret",
     Rule::not_exported},
    {"exports_the_routine_protected",
     Compilers::gcc,
     "$CC -shared " + fixture("protected_routine") + " e.o -o module",
     {"--no-ceilings"},
     1,
     "broken: module/not exported: the module exports __syscall_ret",
     Rule::not_exported},
    {"calls_the_accessor_through_the_plt",
     Compilers::gcc,
     "$CC -O2 -fPIC -c " MODULE_TESTS "/exported_accessor.c -o x.o\n$CC -shared " + fixture("exported_accessor") +
         " x.o -o module",
     {"--no-ceilings"},
     1,
     "broken: module/accessor binding: leaves for the PLT entry",
     Rule::accessor_binding},
    // With -z ibtplt, ld puts the PLT entries the calls jump to in .plt.sec.
    {"calls_the_accessor_through_plt_sec",
     Compilers::gcc,
     "$CC -O2 -fPIC -c " MODULE_TESTS "/exported_accessor.c -o x.o\n$CC -shared -Wl,-z,ibtplt " +
         fixture("exported_accessor") + " x.o -o module",
     {"--no-ceilings"},
     1,
     " in .plt.sec at +",
     Rule::accessor_binding},
    // A text relocation in another function of the module is the library's
    // own; moved into the routine's bytes, the loader would write them.
    {"text_relocation_elsewhere",
     Compilers::gcc,
     "$CC -c " MODULE_TESTS "/text_relocation.S -o t.o\n$CC -shared -Wl,-z,notext r.o e.o t.o -o module",
     {},
     0,
     "every rule holds"},
    {"text_relocation",
     Compilers::gcc,
     "$CC -c " MODULE_TESTS "/text_relocation.S -o t.o\n$CC -shared -Wl,-z,notext r.o e.o t.o -o module",
     {},
     1,
     "broken: module/text relocations: .rela.dyn relocates",
     Rule::text_relocations,
     Patch::relocation_into_routine},
    // Its 8 bytes from 4 before the entry: it runs into the first instruction.
    {"text_relocation_into_the_entry",
     Compilers::gcc,
     "$CC -c " MODULE_TESTS "/text_relocation.S -o t.o\n$CC -shared -Wl,-z,notext r.o e.o t.o -o module",
     {},
     1,
     "broken: module/text relocations: .rela.dyn relocates ",
     Rule::text_relocations,
     Patch::relocation_before_entry},
    // A packed relative relocation, which the section headers' relocation
    // sections do not hold, made to write the routine's entry.
    {"packed_relocation_into_routine",
     Compilers::gcc,
     "$CC -shared -Wl,-z,pack-relative-relocs r.o e.o c.o -o module",
     {},
     1,
     "broken: module/text relocations: .relr.dyn relocates",
     Rule::text_relocations,
     Patch::packed_relocation_into_routine},
    {"packed_relocation_into_routine_lld",
     Compilers::gcc,
     "$CC -fuse-ld=lld -shared -Wl,--pack-dyn-relocs=relr r.o e.o c.o -o module",
     {},
     1,
     "broken: module/text relocations: .relr.dyn relocates",
     Rule::text_relocations,
     Patch::packed_relocation_into_routine},
    // A later PT_LOAD over the routine's page, from a copy at the end of the
    // file whose threshold is one more: the section still holds the right
    // bytes, the loader maps and runs the copy, and so does the proof.
    {"later_segment_over_the_routine",
     Compilers::gcc,
     "$CC -shared r.o e.o c.o -o module\n" + kProgram,
     {},
     1,
     "broken: module/loaded image: the loader maps other bytes than .text holds at 1 of the routine's bytes",
     Rule::loaded_image,
     Patch::load_over_routine,
     "module",
     kSuccessFor4095},
    {"later_segment_over_the_routine_lld",
     Compilers::clang,
     "$CC -fuse-ld=lld -shared r.o e.o c.o -o module\n" + kProgram,
     {"--compiler", "clang"},
     1,
     "broken: translation proof/",
     Rule::loaded_image,
     Patch::load_over_routine,
     "module",
     kSuccessFor4095},
    // PT_GNU_RELRO over the code: read-only once relocated, not executable.
    {"relro_over_the_routine",
     Compilers::gcc,
     "$CC -shared r.o e.o c.o -o module\n" + kProgram,
     {},
     1,
     "broken: module/code segment: PT_GNU_RELRO makes the page at",
     Rule::code_segment,
     Patch::relro_over_code,
     "module",
     kCrashes},
    {"relro_over_the_routine_lld",
     Compilers::clang,
     "$CC -fuse-ld=lld -shared r.o e.o c.o -o module\n" + kProgram,
     {"--compiler", "clang"},
     1,
     "broken: module/code segment: PT_GNU_RELRO makes the page at",
     Rule::code_segment,
     Patch::relro_over_code,
     "module",
     kCrashes},
    // A library's old copy under the routine's name, untyped.
    {"old_copy_beside_the_routine",
     Compilers::gcc,
     "$CC -c " MODULE_TESTS "/old_copy.S -o o.o\n$CC -shared r.o e.o c.o o.o -o module",
     {},
     1,
     "broken: module/routine: a second __syscall_ret, untyped (.symtab, local)",
     Rule::module_routine},
    // Another name at the routine's address, which lld exports.
    {"alias_exported_lld",
     Compilers::gcc,
     "$CC -fuse-ld=lld -shared -Wl,--defsym=syscall_ret_alias=__syscall_ret r.o e.o c.o -o module",
     {},
     1,
     "broken: module/not exported: the module exports syscall_ret_alias (.dynsym, global) at",
     Rule::not_exported},
    {"writable_code",
     Compilers::gcc,
     "$CC -shared r.o e.o c.o -o module",
     {},
     1,
     "broken: module/code segment: the segment at",
     Rule::code_segment,
     Patch::writable_code},
    {"no_search_table",
     Compilers::gcc,
     "$CC -shared -Wl,--no-eh-frame-hdr r.o e.o c.o -o module",
     {},
     1,
     "broken: module/unwind search table: no PT_GNU_EH_FRAME segment",
     Rule::unwind_search_table},
    {"empty_search_table",
     Compilers::gcc,
     "$CC -shared r.o e.o c.o -o module",
     {},
     1,
     "broken: module/unwind search table: the search table has no entry at or below",
     Rule::unwind_search_table,
     Patch::empty_search_table},
    // The routine's CIE names rbx as the return address's column, as the
    // unwinder of the linked module reads it.
    {"cie_return_column_rbx",
     Compilers::gcc,
     "$CC -shared " + fixture("cie_return_column_rbx") + " e.o -o module",
     {"--no-ceilings"},
     1,
     "the CIE names DWARF register 3 the return address's column, not rip's 16",
     Rule::unwind_tables},
    // The routine's entry in the search table 4 bytes before its FDE's
    // start: the unwinder runs the FDE's rules 4 bytes early.
    {"search_entry_before_its_fde",
     Compilers::gcc,
     "$CC -shared r.o e.o c.o -o module",
     {},
     1,
     "broken: module/unwind search table: the search table's entry for ",
     Rule::unwind_search_table,
     Patch::search_entry_early},
    {"search_entry_before_its_fde_lld",
     Compilers::clang,
     "$CC -fuse-ld=lld -shared r.o e.o c.o -o module",
     {"--compiler", "clang"},
     1,
     "where its own rules start at ",
     Rule::unwind_search_table,
     Patch::search_entry_early},
    // A static program whose objects come before crtbeginT.o: the frames
    // its start files register begin after the routine's FDE.
    {"static_routine_before_the_start_files",
     Compilers::gcc,
     "crt() { $CC -print-file-name=$1; }\n"
     "$CC -static -nostartfiles $(crt crt1.o) $(crt crti.o) r.o e.o c.o $(crt crtbeginT.o) "
     "-Wl,--start-group -lc -lgcc -lgcc_eh -Wl,--end-group $(crt crtend.o) $(crt crtn.o) -o module",
     {},
     1,
     "broken: module/unwind search table: the frames the start files register from __EH_FRAME_BEGIN__ at ",
     Rule::unwind_search_table},
    // The build asked for the marks, and the routine's object was built
    // without them: the module loses them, and its routine has no endbr64.
    {"marks_asked_routine_built_without",
     Compilers::gcc,
     "CF=-fcf-protection\n" + kObjects + "$CC -shared -nostartfiles r.o e.o c.o -o module",
     {"--marks", "ibt,shstk"},
     1,
     "broken: module/IBT entry: the build asked for IBT, but __syscall_ret at ",
     Rule::module_ibt_entry},
    {"marks_other_than_asked_clang",
     Compilers::clang,
     "RF=-fcf-protection CF=-fcf-protection\n" + kObjects + "$CC -shared -nostartfiles r.o e.o c.o -o module",
     {"--compiler", "clang", "--marks", "ibt"},
     1,
     "broken: properties: the module carries the marks 0x3 (IBT 0x1, SHSTK 0x2) as the loader reads them, the build "
     "asked for 0x1",
     Rule::properties},
    // A static program with an unwinder and no start files that register
    // its frames: the unwinder finds none.
    {"static_unwinder_without_registered_frames",
     Compilers::gcc,
     "crt() { $CC -print-file-name=$1; }\n"
     "$CC -O2 -c " MODULE_TESTS "/backtrace.c -o b.o\n"
     "$CC -static -nostartfiles $(crt crt1.o) $(crt crti.o) r.o e.o c.o b.o "
     "-Wl,--start-group -lc -lgcc -lgcc_eh -Wl,--end-group $(crt crtn.o) -o module",
     {},
     1,
     "broken: module/unwind search table: a static program without PT_GNU_EH_FRAME whose start files register no "
     "frames (no __EH_FRAME_BEGIN__): its unwinder, _Unwind_Find_FDE, finds no FDE of it",
     Rule::unwind_search_table},
    // The routine's FDE ends 2 bytes short, before its last instruction,
    // the jump to the failure path: the search leads there to an FDE that
    // does not cover it.
    {"fde_ends_before_the_last_instruction",
     Compilers::gcc,
     "$CC -shared r.o e.o c.o -o module",
     {},
     1,
     "broken: module/unwind search table: the search table leads 0x",
     Rule::unwind_search_table,
     Patch::short_fde},
    {"ibt_claimed_without_endbr64",
     Compilers::gcc,
     "$CC -shared -nostartfiles -Wl,-z,ibt r.o e.o c.o -o module 2>/dev/null",
     {},
     1,
     "broken: module/IBT entry: the module carries the IBT mark, but __syscall_ret",
     Rule::module_ibt_entry},
    // The same with the routine in an output section of its own, not .text.
    {"ibt_claimed_without_endbr64_outside_text",
     Compilers::gcc,
     "$CC -shared -nostartfiles -Wl,-z,ibt -Wl,--unique=.text.__syscall_ret r.o e.o c.o -o module 2>/dev/null\n"
     "readelf -SW module | grep -q ' .text.__syscall_ret '",
     {},
     1,
     "broken: module/IBT entry: the module carries the IBT mark, but __syscall_ret",
     Rule::module_ibt_entry},
    {"routine_changed_after_the_link",
     Compilers::gcc,
     "$CC -shared r.o e.o c.o -o module",
     {},
     1,
     "broken: translation proof/",
     Rule::result,
     Patch::routine_byte},
    // The failure path runs out of the routine into the module's other
    // code: one finding, and the end of that path.
    {"runs_out_of_the_routine",
     Compilers::gcc,
     "$CC -shared r.o e.o c.o -o module",
     {},
     1,
     "broken: translation proof/accepted code: runs out of the routine at +0x",
     Rule::accepted_code,
     Patch::helper_ret},
    // Intermediate code, as the compilers make it, refused at the object.
    {"lto_object_gcc",
     Compilers::gcc,
     "RF=-flto\n" + kObjects,
     {},
     1,
     "broken: intermediate code: r.o holds GCC's LTO bytecode",
     Rule::intermediate_code,
     Patch::none,
     "r.o"},
    {"lto_archive_gcc",
     Compilers::gcc,
     "RF=-flto\n" + kObjects + "ar rc routine.a r.o e.o",
     {},
     1,
     "broken: intermediate code: routine.a(r.o) holds GCC's LTO bytecode",
     Rule::intermediate_code,
     Patch::none,
     "routine.a"},
    {"lto_object_clang",
     Compilers::clang,
     "RF=-flto\n" + kObjects,
     {"--compiler", "clang"},
     1,
     "broken: intermediate code: r.o holds an LLVM bitcode file",
     Rule::intermediate_code,
     Patch::none,
     "r.o"},
    // The right machine code, a wrong routine's intermediate code beside it.
    {"fat_object_with_a_wrong_routine_gcc",
     Compilers::gcc,
     "$CC -O2 -fPIC -flto -ffat-lto-objects -c " MODULE_TESTS "/wrong_routine.c -o w.o\n"
     "objcopy --remove-section '.text*' --remove-section '.rela.text*' --remove-section .eh_frame "
     "--remove-section .rela.eh_frame w.o lto.o\n"
     "ld -r r.o lto.o -o fat.o",
     {},
     1,
     "broken: intermediate code: .gnu.lto_",
     Rule::intermediate_code,
     Patch::none,
     "fat.o"},
    // Intermediate code of a wrong routine before the proved object.
    {"intermediate_code_before_the_routine_gcc",
     Compilers::gcc,
     "$CC -O2 -fPIC -flto -c " MODULE_TESTS "/wrong_routine.c -o w.o\nar rc routine.a w.o r.o e.o",
     {},
     1,
     "broken: intermediate code: routine.a(w.o) holds GCC's LTO bytecode",
     Rule::intermediate_code,
     Patch::none,
     "routine.a"},
    {"lto_link_of_a_wrong_routine",
     Compilers::gcc,
     "$CC -O2 -fPIC -flto -c " MODULE_TESTS "/wrong_routine.c -o w.o\n$CC -flto -shared w.o e.o c.o -o module",
     {},
     1,
     "broken: translation proof/",
     Rule::result},
};

// Applies `patch` to the module at `path`; what it could not find, empty
// when it did it.
std::string patch_module(Patch patch, const std::string& path) {
    std::string error;
    const ElfView elf = read_elf(path, error);
    if (!error.empty()) return error;
    std::uint64_t entry = 0, size = 0;
    for (const ElfSymbol& s : elf.symbols) {
        if (s.name == "__syscall_ret" && s.table == ".symtab") entry = s.value, size = s.size;
    }
    std::vector<char> file(elf.image.begin(), elf.image.end());
    if (patch == Patch::helper_ret) {
        // The failure helper's closing ret made a nop: it runs on past its end.
        for (const ElfSymbol& s : elf.symbols) {
            if (s.name != "__syscall_ret_fail" || s.table != ".symtab" || s.size == 0) continue;
            for (const ElfSection& t : elf.sections) {
                if (s.value < t.address || s.value + s.size > t.address + t.size || t.type != SHT_PROGBITS) continue;
                char& last = file[t.offset + s.value + s.size - 1 - t.address];
                if (last != '\xc3') return "__syscall_ret_fail does not end with ret";
                last = '\x90';
                std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
                return "";
            }
        }
        return "no __syscall_ret_fail";
    }
    if (patch == Patch::short_fde) {
        // .eh_frame's FDE that starts at the entry: its pc range 2 shorter.
        const ElfSection* frame = elf.section_named(".eh_frame");
        if (frame == nullptr) return "no .eh_frame";
        for (std::uint64_t at = 0; at + 16 <= frame->size;) {
            std::uint32_t length, id;
            std::int32_t begin;
            std::memcpy(&length, &file[frame->offset + at], 4);
            std::memcpy(&id, &file[frame->offset + at + 4], 4);
            std::memcpy(&begin, &file[frame->offset + at + 8], 4);
            if (length == 0 || length == 0xffffffff) break;
            if (id != 0 && frame->address + at + 8 + static_cast<std::uint64_t>(std::int64_t{begin}) == entry) {
                std::uint32_t range;
                std::memcpy(&range, &file[frame->offset + at + 12], 4);
                range -= 2;
                std::memcpy(&file[frame->offset + at + 12], &range, 4);
                std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
                return "";
            }
            at += 4 + std::uint64_t{length};
        }
        return "no FDE starts at the entry";
    }
    if (patch == Patch::no_section_headers) {
        Elf64_Ehdr header;
        std::memcpy(&header, file.data(), sizeof header);
        header.e_shoff = 0;
        header.e_shnum = 0;
        header.e_shstrndx = 0;
        std::memcpy(file.data(), &header, sizeof header);
        std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
        return "";
    }
    if (patch == Patch::debug_frame_cfa) {
        // The first CFA offset of 16 in .debug_frame (after the failure
        // path's push, the only frame of 16 the routine has) made 24.
        const ElfSection* frame = elf.section_named(".debug_frame");
        if (frame == nullptr) return "no .debug_frame";
        for (std::uint64_t at = frame->offset; at + 1 < frame->offset + frame->size; ++at) {
            if (file[at] != DW_CFA_def_cfa_offset || file[at + 1] != 16) continue;
            file[at + 1] = 24;
            std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
            return "";
        }
        return "no CFA offset of 16 in .debug_frame";
    }
    if (patch == Patch::debug_info_version) {
        // The first unit's version, after its 4-byte length.
        const ElfSection* info = elf.section_named(".debug_info");
        if (info == nullptr || info->size < 6 || (info->flags & SHF_COMPRESSED) != 0) return "no plain .debug_info";
        file[info->offset + 4] = 99;
        std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
        return "";
    }
    if (patch == Patch::relocation_into_routine || patch == Patch::relocation_before_entry) {
        // The module's one dynamic relocation of code, made to write the
        // routine's first instruction instead.
        for (const ElfSection& s : elf.sections) {
            if (s.name != ".rela.dyn") continue;
            for (std::uint64_t at = s.offset; at + sizeof(Elf64_Rela) <= s.offset + s.size; at += sizeof(Elf64_Rela)) {
                Elf64_Rela r;
                std::memcpy(&r, &file[at], sizeof r);
                if (ELF64_R_TYPE(r.r_info) != R_X86_64_RELATIVE) continue;
                r.r_offset = patch == Patch::relocation_before_entry ? entry - 4 : entry;
                std::memcpy(&file[at], &r, sizeof r);
                std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
                return "";
            }
        }
        return "no relative relocation in .rela.dyn";
    }
    if (patch == Patch::packed_relocation_into_routine) {
        const ElfSection* relr = elf.section_named(".relr.dyn");
        if (relr == nullptr || relr->size < 8 || entry % 2 != 0) return "no .relr.dyn, or an odd entry";
        // Its first address made the routine's entry; the words after it
        // bitmaps of no bits, which only step past their addresses.
        std::memcpy(&file[relr->offset], &entry, 8);
        for (std::uint64_t at = relr->offset + 8; at < relr->offset + relr->size; at += 8) {
            const std::uint64_t none = 1;
            std::memcpy(&file[at], &none, 8);
        }
        std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
        return "";
    }
    // The file offset of the routine's threshold in its code: GCC's
    // -4096, clang's -4095.
    std::uint64_t threshold = 0, text_offset = 0, text_address = 0;
    for (const ElfSection& s : elf.sections) {
        if (entry < s.address || entry >= s.address + s.size || (s.flags & SHF_EXECINSTR) == 0) continue;
        text_offset = s.offset, text_address = s.address;
        for (std::uint64_t at = s.offset + entry - s.address; at + 4 <= s.offset + entry - s.address + size; ++at) {
            if (threshold == 0 && (std::memcmp(&file[at], "\x00\xf0\xff\xff", 4) == 0 ||
                                   std::memcmp(&file[at], "\x01\xf0\xff\xff", 4) == 0)) {
                threshold = at;
            }
        }
    }
    if (threshold == 0) return "no threshold in the routine's bytes";
    if (patch == Patch::routine_byte) {
        // The threshold one more: -4095's for GCC's code.
        ++file[threshold];
        std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
        return "";
    }
    const std::uint64_t page = entry & ~std::uint64_t{0xfff};
    const std::uint64_t page_offset = text_offset + (page - text_address);
    if (page_offset + 0x1000 > file.size()) return "the routine's page runs past the file";
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr p;
        char* at = file.data() + header.e_phoff + i * sizeof p;
        std::memcpy(&p, at, sizeof p);
        if (patch == Patch::load_over_routine && p.p_type == PT_NOTE) {
            // The loader ignores a note's header: it takes the last PT_LOAD,
            // whose place becomes a PT_LOAD of a copy of the routine's page
            // at the end of the file, its threshold one more. The loader
            // reserves the span up to the last PT_LOAD's end, so that stays last.
            std::size_t last = header.e_phnum;
            for (unsigned j = 0; j < i; ++j) {
                Elf64_Phdr q;
                std::memcpy(&q, file.data() + header.e_phoff + j * sizeof q, sizeof q);
                if (q.p_type == PT_LOAD) last = j;
            }
            if (last == header.e_phnum) return "no PT_LOAD before a PT_NOTE";
            char* last_at = file.data() + header.e_phoff + last * sizeof p;
            std::memcpy(at, last_at, sizeof p);
            const std::size_t copy = (file.size() + 0xfff) & ~std::size_t{0xfff};
            std::vector<char> bytes(file.begin() + static_cast<std::ptrdiff_t>(page_offset),
                                    file.begin() + static_cast<std::ptrdiff_t>(page_offset + 0x1000));
            ++bytes[threshold - page_offset];
            p = {PT_LOAD, PF_R | PF_X, copy, page, page, 0x1000, 0x1000, 0x1000};
            std::memcpy(last_at, &p, sizeof p);
            file.resize(copy);
            file.insert(file.end(), bytes.begin(), bytes.end());
            std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
            return "";
        }
        if (patch == Patch::relro_over_code && p.p_type == PT_GNU_RELRO) {
            p = {PT_GNU_RELRO, PF_R, page_offset, page, page, 0x1000, 0x1000, 1};
            std::memcpy(at, &p, sizeof p);
            std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
            return "";
        }
        if (patch == Patch::search_entry_early && p.p_type == PT_GNU_EH_FRAME) {
            // The routine's entry in the table made to start 4 bytes early.
            std::uint32_t count;
            std::memcpy(&count, file.data() + p.p_offset + 8, 4);
            for (std::uint32_t e = 0; e < count; ++e) {
                char* start = file.data() + p.p_offset + 12 + std::size_t{e} * 8;
                std::int32_t relative;
                std::memcpy(&relative, start, 4);
                if (p.p_vaddr + static_cast<std::uint64_t>(std::int64_t{relative}) != entry) continue;
                relative -= 4;
                std::memcpy(start, &relative, 4);
                std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
                return "";
            }
            return "no entry of the routine in the search table";
        }
        if (patch == Patch::load_misaligned && p.p_type == PT_LOAD && p.p_offset != 0) {
            ++p.p_offset;
            std::memcpy(at, &p, sizeof p);
            std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
            return "";
        }
        if (patch == Patch::empty_search_table) {
            if (p.p_type != PT_GNU_EH_FRAME) continue;
            // The table's count of FDEs, after its version, encodings and
            // the pointer to .eh_frame.
            std::memset(file.data() + p.p_offset + 8, 0, 4);
            std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
            return "";
        }
        if (patch != Patch::writable_code || p.p_type != PT_LOAD || entry < p.p_vaddr ||
            entry >= p.p_vaddr + p.p_memsz) {
            continue;
        }
        p.p_flags |= PF_W;
        std::memcpy(at, &p, sizeof p);
        std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
        return "";
    }
    return "no segment to patch";
}

// One link of a case: the case with one compiler, its name and arguments
// made that compiler's.
struct Link {
    Case c;
    const char* compiler;  // gcc or clang
    const char *cc, *cxx;
};

void PrintTo(const Link& l, std::ostream* os) { *os << l.c.name; }

// Every case with each of its compilers: the case × compiler table.
std::vector<Link> links() {
    std::vector<Link> out;
    for (const Case& c : kCases) {
        for (const bool gcc : {true, false}) {
            if (c.compilers == (gcc ? Compilers::clang : Compilers::gcc)) continue;
            Link l{c, gcc ? "gcc" : "clang", gcc ? GCC_C : CLANG_C, gcc ? GCC_CXX : CLANG_CXX};
            if (c.compilers == Compilers::both) l.c.name += gcc ? "_gcc" : "_clang";
            l.c.arguments.clear();
            for (const std::string& a : c.arguments) {
                if (a == kCommand) {
                    l.c.arguments.emplace_back(gcc ? "g++" : "clang++");
                } else if (a == kNamed) {
                    if (!gcc) l.c.arguments.insert(l.c.arguments.end(), {"--compiler", "clang"});
                } else {
                    l.c.arguments.push_back(a);
                }
            }
            out.push_back(l);
        }
    }
    return out;
}

// The rules of the lines the command printed ("broken: RULE: ..."), in
// order; a name of no rule, as printed.
std::vector<std::string> printed_rules(const std::string& output) {
    std::vector<std::string> rules;
    const std::string broken = "broken: ";
    for (std::size_t at = output.find(broken); at != std::string::npos; at = output.find(broken, at + 1)) {
        if (at != 0 && output[at - 1] != '\n') continue;
        const std::size_t name = at + broken.size();
        rules.push_back(output.substr(name, output.find(": ", name) - name));
    }
    return rules;
}

class VerifyModule : public testing::TestWithParam<Link> {};

TEST_P(VerifyModule, ExitsAndNamesTheBrokenRule) {
    const Case& c = GetParam().c;
    const ScratchDir dir;
    std::string script = "set -e\ncd " + shell_quote(dir.path()) + "\n";
    script += std::string("CC=") + GetParam().cc + " CXX=" + GetParam().cxx + "\n";
    if (c.build.find("$CXX $flags") == std::string::npos) script += kObjects;
    script += c.build + "\n";
    const CommandResult built = run_command("sh -c " + shell_quote(script) + " 2>&1");
    ASSERT_EQ(built.status, 0) << script << built.output;
    if (c.patch != Patch::none) {
        ASSERT_EQ(patch_module(c.patch, dir.file("module")), "");
    }
    if (!c.after.empty()) {
        const CommandResult shown =
            run_command("cd " + shell_quote(dir.path()) + " && sh -c " + shell_quote("set -e\n" + c.after) + " 2>&1");
        EXPECT_EQ(shown.status, 0) << c.after << shown.output;
    }

    std::string command = "cd " + shell_quote(dir.path()) + " && " + shell_quote(VERIFY_COMMAND);
    for (const std::string& a : c.arguments) command.append(" ").append(shell_quote(a));
    const CommandResult r = run_command(command + " " + shell_quote(c.file) + " 2>&1");
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
    // Every rule broken printed under its own name; the case's among them.
    // A module's rule broken alone among a module's rules: what the proof
    // then finds of a path it could not follow is the proof's.
    const std::vector<std::string> rules = printed_rules(r.output);
    std::vector<std::string> module_rules;
    for (const std::string& name : rules) {
        const auto rule = rule_named(name);
        EXPECT_TRUE(rule) << "no rule is named \"" << name << "\":\n" << r.output;
        if (rule && rule_heading(*rule) == "module") module_rules.push_back(name);
    }
    if (c.status == 1) {
        ASSERT_TRUE(c.rule) << "the case names no rule it breaks:\n" << r.output;
        EXPECT_NE(std::find(rules.begin(), rules.end(), rule_name(*c.rule)), rules.end()) << r.output;
        const bool of_a_module = rule_heading(*c.rule) == "module";
        EXPECT_EQ(module_rules, of_a_module ? std::vector<std::string>{rule_name(*c.rule)} : std::vector<std::string>{})
            << r.output;
    } else {
        EXPECT_EQ(rules, std::vector<std::string>{}) << r.output;
        EXPECT_FALSE(c.rule) << "a case that breaks no rule names one";
    }
}

INSTANTIATE_TEST_SUITE_P(Links, VerifyModule, testing::ValuesIn(links()),
                         [](const testing::TestParamInfo<Link>& param) { return param.param.c.name; });

// Each of a module's rules is shown broken by one of the links.
TEST(VerifyModuleLinks, BreakEveryRuleOfAModule) {
    std::set<Rule> broken;
    for (const Case& c : kCases) {
        if (c.rule) broken.insert(*c.rule);
    }
    for (unsigned r = 0; r < kRuleCount; ++r) {
        const Rule rule = static_cast<Rule>(r);
        if (rule_heading(rule) == "module") {
            EXPECT_TRUE(broken.count(rule)) << "no link breaks: " << rule_name(rule);
        }
    }
}

}  // namespace
