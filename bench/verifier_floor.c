// SPDX-License-Identifier: MIT
// The floor the verifier's cost is measured against: a reader that maps the
// file once (libelf's ELF_C_READ_MMAP) and reads only the parts the rules
// read, with nothing checked. For an object or each member of an archive
// (its index and its headers): the section headers, the symbol table, the
// routine's bytes and the relocations on its section. For a linked module,
// also the program headers, the FDE through .eh_frame_hdr's search table,
// the dynamic relocations, and the routine's compilation unit by
// .debug_aranges; for a stripped one, the symbols and the unit in DEBUG.
//
//   syscall_ret_verifier_floor FILE [DEBUG]
//
// Prints what it found, so that nothing it reads is left unused.
#define _GNU_SOURCE
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char kRoutine[] = "__syscall_ret";

struct Found {
    uint64_t address, size;
    size_t section;
    unsigned sum;  // of the routine's bytes
    size_t relocations, dynamic_relocations, fde;
    const char* producer;
};

// The routine's symbol in `elf`'s symbol tables, its bytes summed.
static int find_routine(Elf* elf, struct Found* found) {
    Elf_Scn* scn = NULL;
    while ((scn = elf_nextscn(elf, scn)) != NULL) {
        GElf_Shdr header;
        if (gelf_getshdr(scn, &header) == NULL || (header.sh_type != SHT_SYMTAB && header.sh_type != SHT_DYNSYM))
            continue;
        Elf_Data* data = elf_getdata(scn, NULL);
        const size_t count = header.sh_entsize != 0 ? header.sh_size / header.sh_entsize : 0;
        for (size_t i = 0; data != NULL && i < count; ++i) {
            GElf_Sym sym;
            const char* name =
                gelf_getsym(data, (int)i, &sym) != NULL ? elf_strptr(elf, header.sh_link, sym.st_name) : NULL;
            if (name == NULL || strcmp(name, kRoutine) != 0 || sym.st_shndx == SHN_UNDEF) continue;
            found->address = sym.st_value;
            found->size = sym.st_size;
            found->section = sym.st_shndx;
            return 1;
        }
    }
    return 0;
}

// The routine's bytes where they lie, and the relocations on its section.
static void read_code(Elf* elf, struct Found* found) {
    GElf_Ehdr file;
    Elf_Scn* text = elf_getscn(elf, found->section);
    GElf_Shdr header;
    size_t size = 0;
    const unsigned char* image = (const unsigned char*)elf_rawfile(elf, &size);
    if (gelf_getehdr(elf, &file) == NULL || text == NULL || gelf_getshdr(text, &header) == NULL || image == NULL)
        return;
    const uint64_t offset =
        header.sh_offset + (file.e_type == ET_REL ? found->address : found->address - header.sh_addr);
    for (uint64_t i = 0; i < found->size && offset + i < size; ++i) found->sum += image[offset + i];
    Elf_Scn* scn = NULL;
    while ((scn = elf_nextscn(elf, scn)) != NULL) {
        GElf_Shdr r;
        if (gelf_getshdr(scn, &r) == NULL || r.sh_type != SHT_RELA) continue;
        if (file.e_type == ET_REL && r.sh_info == found->section) {
            found->relocations += r.sh_entsize != 0 ? r.sh_size / r.sh_entsize : 0;
        } else if (file.e_type != ET_REL) {
            Elf_Data* data = elf_getdata(scn, NULL);
            const size_t count = r.sh_entsize != 0 ? r.sh_size / r.sh_entsize : 0;
            for (size_t i = 0; data != NULL && i < count; ++i) {
                GElf_Rela rela;
                if (gelf_getrela(data, (int)i, &rela) != NULL && rela.r_offset - found->address < found->size)
                    ++found->dynamic_relocations;
            }
        }
    }
}

// The FDE of the routine by .eh_frame_hdr's table: a binary search.
static void find_fde(Elf* elf, struct Found* found) {
    Elf_Scn* scn = NULL;
    size_t names = 0;
    if (elf_getshdrstrndx(elf, &names) != 0) return;
    while ((scn = elf_nextscn(elf, scn)) != NULL) {
        GElf_Shdr header;
        const char* name = gelf_getshdr(scn, &header) != NULL ? elf_strptr(elf, names, header.sh_name) : NULL;
        if (name == NULL || strcmp(name, ".eh_frame_hdr") != 0) continue;
        Elf_Data* data = elf_rawdata(scn, NULL);
        const unsigned char* hdr = data != NULL ? data->d_buf : NULL;
        // version, eh_frame_ptr_enc, fde_count_enc (udata4), table_enc (datarel sdata4)
        if (hdr == NULL || data->d_size < 12 || hdr[2] != 0x03 || hdr[3] != 0x3b) return;
        uint32_t count;
        memcpy(&count, hdr + 8, 4);
        if ((data->d_size - 12) / 8 < count) return;
        size_t low = 0, high = count;
        while (low + 1 < high) {
            const size_t middle = low + (high - low) / 2;
            int32_t start;
            memcpy(&start, hdr + 12 + 8 * middle, 4);
            if (header.sh_addr + (uint64_t)(int64_t)start <= found->address)
                low = middle;
            else
                high = middle;
        }
        found->fde = low + 1;
        return;
    }
}

// The producer of the routine's compilation unit, by .debug_aranges.
static void find_unit(Elf* elf, struct Found* found) {
    Dwarf* dwarf = dwarf_begin_elf(elf, DWARF_C_READ, NULL);
    Dwarf_Aranges* aranges;
    size_t count;
    Dwarf_Die unit;
    Dwarf_Attribute producer;
    if (dwarf == NULL) return;
    if (dwarf_getaranges(dwarf, &aranges, &count) == 0) {
        Dwarf_Arange* range = dwarf_getarange_addr(aranges, found->address);
        Dwarf_Off offset;
        if (range != NULL && dwarf_getarangeinfo(range, NULL, NULL, &offset) == 0 &&
            dwarf_offdie(dwarf, offset, &unit) != NULL && dwarf_cuoffset(&unit) == offset) {
            if (dwarf_attr(&unit, DW_AT_producer, &producer) != NULL) found->producer = dwarf_formstring(&producer);
        }
    }
    static char kept[256];
    if (found->producer != NULL) {
        snprintf(kept, sizeof kept, "%s", found->producer);
        found->producer = kept;
    }
    dwarf_end(dwarf);
}

static void print(const char* what, const struct Found* f) {
    printf("%s: %s at 0x%llx (%llu bytes, sum %u), %zu relocations, %zu dynamic, FDE %zu, producer %s\n", what,
           kRoutine, (unsigned long long)f->address, (unsigned long long)f->size, f->sum, f->relocations,
           f->dynamic_relocations, f->fde, f->producer != NULL ? f->producer : "none");
}

static Elf* open_elf(const char* path, int* fd) {
    *fd = open(path, O_RDONLY | O_CLOEXEC);
    return *fd >= 0 ? elf_begin(*fd, ELF_C_READ_MMAP, NULL) : NULL;
}

int main(int argc, char** argv) {
    if (argc < 2 || elf_version(EV_CURRENT) == EV_NONE) {
        fprintf(stderr, "usage: syscall_ret_verifier_floor FILE [DEBUG]\n");
        return 2;
    }
    int fd;
    Elf* file = open_elf(argv[1], &fd);
    if (file == NULL) {
        fprintf(stderr, "%s: %s\n", argv[1], elf_errmsg(-1));
        return 2;
    }
    int found_any = 0;
    if (elf_kind(file) == ELF_K_AR) {
        size_t symbols = 0;
        elf_getarsym(file, &symbols);
        Elf* member;
        while ((member = elf_begin(fd, ELF_C_READ_MMAP, file)) != NULL) {
            const Elf_Arhdr* header = elf_getarhdr(member);
            struct Found found = {0};
            if (elf_kind(member) == ELF_K_ELF && find_routine(member, &found)) {
                read_code(member, &found);
                print(header != NULL ? header->ar_name : "?", &found);
                found_any = 1;
            }
            elf_next(member);
            elf_end(member);
        }
        printf("index: %zu symbols\n", symbols);
    } else {
        struct Found found = {0};
        int debug_fd = -1;
        Elf* debug = argc > 2 ? open_elf(argv[2], &debug_fd) : NULL;
        if (find_routine(debug != NULL ? debug : file, &found)) {
            read_code(file, &found);
            GElf_Ehdr header;
            if (gelf_getehdr(file, &header) != NULL && header.e_type != ET_REL) {
                size_t segments = 0;
                elf_getphdrnum(file, &segments);
                for (size_t i = 0; i < segments; ++i) {
                    GElf_Phdr p;
                    gelf_getphdr(file, (int)i, &p);
                }
                find_fde(file, &found);
                find_unit(debug != NULL ? debug : file, &found);
            }
            print(argv[1], &found);
            found_any = 1;
        }
        if (debug != NULL) elf_end(debug);
        if (debug_fd >= 0) close(debug_fd);
    }
    elf_end(file);
    close(fd);
    return found_any ? 0 : 1;
}
