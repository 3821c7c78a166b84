// The sections, symbols and relocations of an object, archive or shared
// object, as readelf reports them.
#ifndef TESTS_SUPPORT_ELF_VIEW_H
#define TESTS_SUPPORT_ELF_VIEW_H

#include <string>
#include <vector>

struct ElfSection {
    std::string index;  // as symbols name it in their Ndx column
    std::string name;
    std::string type;
    std::string flags;  // readelf's letters: A alloc, W write, X exec, T TLS, ...
    unsigned long size;
};

struct ElfSymbol {
    std::string table;  // ".symtab" or ".dynsym"
    std::string name;
    std::string type;
    std::string bind;
    std::string visibility;
    std::string section_index;  // "UND" when undefined
};

struct ElfRelocation {
    std::string section;  // the relocation section, e.g. ".rela.dyn"
    std::string type;
    std::string symbol;
};

struct ElfView {
    std::vector<ElfSection> sections;
    std::vector<ElfSymbol> symbols;
    std::vector<ElfRelocation> relocations;

    const ElfSection* section_at(const std::string& index) const;
};

// Reads `path` with readelf; an archive must hold a single member.
// Sets `error` and returns an empty view when readelf fails.
ElfView read_elf(const std::string& path, std::string& error);

#endif
