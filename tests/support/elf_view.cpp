/*
 * Runs readelf once on a file and turns its text listing into sections, symbols and relocations.
 * The reader walks the output line by line: a heading selects the part that the lines after it
 * belong to, and that part's parser either fills an entry or turns the line down for not having
 * its shape. Symbols keep their section as readelf's index text, which is what section_at matches.
 */
#include "tests/support/elf_view.h"

#include <sstream>

#include "tests/support/command.h"

namespace {

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// "  [ 4] .text.x PROGBITS 0000000000000000 000040 000034 00  AX  0   0 16";
// the flags column is empty for some sections.
bool parse_section(const std::string& line, ElfSection& out) {
    const auto open = line.find('[');
    const auto close = line.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    const std::string index = line.substr(open + 1, close - open - 1);
    // Turns down the "[Nr]" column heading, and makes sure that a digit is there, so that
    // words(index)[0] below exists.
    if (index.find_first_not_of(" 0123456789") != std::string::npos || index.find_first_of("0123456789") == std::string::npos) return false;
    const auto w = words(line.substr(close + 1));
    // Ten words with flags, nine without. The null section has neither name nor flags, which
    // leaves eight, so it is not recorded.
    if (w.size() != 9 && w.size() != 10) return false;
    // Splitting drops the padding: "[ 4]" gives "4", the form a symbol's Ndx column uses.
    out.index = words(index)[0];
    out.name = w[0];
    out.type = w[1];
    out.size = std::stoul(w[4], nullptr, 16);
    out.flags = w.size() == 10 ? w[6] : "";
    return true;
}

// "     4: 0000000000000000    34 FUNC    GLOBAL HIDDEN     3 __syscall_ret"
bool parse_symbol(const std::string& line, const std::string& table, ElfSymbol& out) {
    const auto w = words(line);
    if (w.size() < 7 || w[0].back() != ':') return false;
    out.table = table;
    out.type = w[3];
    out.bind = w[4];
    out.visibility = w[5];
    out.section_index = w[6];
    // A symbol without a name, such as the null symbol at index 0, ends after its section index.
    out.name = w.size() > 7 ? w[7] : "";
    return true;
}

// "000000000000000e  0000000500000004 R_X86_64_PLT32  0000000000000000 ___errno_location - 4"
bool parse_relocation(const std::string& line, const std::string& section, ElfRelocation& out) {
    const auto w = words(line);
    if (w.size() < 3 || !starts_with(w[2], "R_")) return false;
    out.section = section;
    out.type = w[2];
    // A relocation without a symbol, such as R_X86_64_RELATIVE, has only its addend after the
    // type, four words in all, and gets an empty name.
    out.symbol = w.size() > 4 ? w[4] : "";
    if (const auto at = out.symbol.find('@'); at != std::string::npos) out.symbol.resize(at);
    return true;
}

}  // namespace

const ElfSection* ElfView::section_at(const std::string& index) const {
    for (const ElfSection& s : sections) {
        if (s.index == index) return &s;
    }
    return nullptr;
}

ElfView read_elf(const std::string& path, std::string& error) {
    const CommandResult r = run_command("readelf -W --section-headers --syms --dyn-syms --relocs " + shell_quote(path));
    ElfView view;
    if (r.status != 0) {
        error = "readelf failed on " + path;
        return view;
    }
    enum class Part { none, sections, symbols, relocations } part = Part::none;
    std::string table;
    int members = 0;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        if (starts_with(line, "File: ")) {
            // readelf prints this line for each member of an archive and none for a lone object,
            // so the count stays 0 there.
            ++members;
        } else if (starts_with(line, "Section Headers:")) {
            part = Part::sections;
        } else if (starts_with(line, "Symbol table '")) {
            part = Part::symbols;
            // 14 is the length of the heading up to its opening quote; the name runs to the
            // closing one, as in ".symtab".
            table = line.substr(14, line.find('\'', 14) - 14);
        } else if (starts_with(line, "Relocation section '")) {
            part = Part::relocations;
            table = line.substr(20, line.find('\'', 20) - 20);
        } else if (part == Part::sections) {
            ElfSection s;
            if (parse_section(line, s)) view.sections.push_back(s);
        } else if (part == Part::symbols) {
            ElfSymbol s;
            if (parse_symbol(line, table, s)) view.symbols.push_back(s);
        } else if (part == Part::relocations) {
            ElfRelocation rel;
            if (parse_relocation(line, table, rel)) view.relocations.push_back(rel);
        }
    }
    // The view still holds the entries of all members here, so callers must test the error first.
    // It is written only on failure and has to be empty on entry.
    if (members > 1) error = path + " holds more than one object";
    else if (view.sections.empty()) error = "no section headers read from " + path;
    return view;
}
