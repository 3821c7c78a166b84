#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Writes the bad inputs of the command's reader into this directory, each
# from the hand-written right object (and its IBT form) with one fault put
# in: a field of a header, table or archive no assembler or archiver
# writes, or streams of hundreds of MiB. The files are kept, so that the
# suite reads the same bytes whatever assembler the machine has; this
# records how each was made. Each file's expected verdict is written by
# hand beside it (name.expect), as are the thin archives of one plain-text
# member header (thin_cycle_a.a, thin_cycle_b.a, thin_names_missing.a,
# thin_names_directory.a, thin_member_size_negative.a).
#   make_bad_inputs.py RIGHT_OBJECT IBT_OBJECT
import os
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SHDR = struct.Struct("<IIQQQQIIQQ")  # Elf64_Shdr
SYM = struct.Struct("<IBBHQQ")  # Elf64_Sym
RELA = struct.Struct("<QQq")  # Elf64_Rela
ROUTINE = b"__syscall_ret"


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


class Elf:
    def __init__(self, data):
        self.data = bytearray(data)
        self.shoff = struct.unpack_from("<Q", self.data, 0x28)[0]
        self.shnum = struct.unpack_from("<H", self.data, 0x3C)[0]
        self.shstrndx = struct.unpack_from("<H", self.data, 0x3E)[0]

    def header(self, i):
        return list(SHDR.unpack_from(self.data, self.shoff + i * SHDR.size))

    def set_header(self, i, fields):
        SHDR.pack_into(self.data, self.shoff + i * SHDR.size, *fields)

    def name(self, i):
        names = self.header(self.shstrndx)[4]
        at = names + self.header(i)[0]
        return bytes(self.data[at : self.data.index(b"\0", at)]).decode()

    def section(self, name):
        return next(i for i in range(self.shnum) if self.name(i) == name)

    def symbol(self, name):
        symtab = self.header(self.section(".symtab"))
        strtab = self.header(symtab[6])[4]
        for i in range(symtab[5] // SYM.size):
            at = symtab[4] + i * SYM.size
            st_name = SYM.unpack_from(self.data, at)[0]
            if bytes(self.data[strtab + st_name :]).split(b"\0")[0] == name:
                return at
        raise KeyError(name)

    def edit_header(self, name, field, value):
        i = self.section(name)
        fields = self.header(i)
        fields[field] = value
        self.set_header(i, fields)
        return self

    def edit_symbol(self, name, field, value):
        at = self.symbol(name)
        fields = list(SYM.unpack_from(self.data, at))
        fields[field] = value
        SYM.pack_into(self.data, at, *fields)
        return self

    def add_section(self, name, data, flags=0):
        """Appends a section of bytes, and the section names and header table after it."""
        headers = [self.header(i) for i in range(self.shnum)]
        names = headers[self.shstrndx]
        table = bytes(self.data[names[OFFSET] : names[OFFSET] + names[SIZE]]) + name.encode() + b"\0"
        headers.append([names[SIZE], 1, flags, 0, len(self.data), len(data), 0, 0, 1, 0])  # SHT_PROGBITS
        self.data += data
        names[OFFSET], names[SIZE] = len(self.data), len(table)
        self.data += table + b"\0" * (-(len(self.data) + len(table)) % 8)
        self.shoff, self.shnum = len(self.data), self.shnum + 1
        self.data += b"".join(SHDR.pack(*h) for h in headers)
        struct.pack_into("<Q", self.data, 0x28, self.shoff)
        struct.pack_into("<H", self.data, 0x3C, self.shnum)
        return self

    def edit_relocation(self, section, field, value):
        at = self.header(self.section(section))[4]
        fields = list(RELA.unpack_from(self.data, at))
        fields[field] = value
        RELA.pack_into(self.data, at, *fields)
        return self


# Section header fields, symbol fields, relocation fields, by position.
NAME, TYPE, FLAGS, ADDR, OFFSET, SIZE, LINK, INFO, ALIGN, ENTSIZE = range(10)
ST_NAME, ST_INFO, ST_OTHER, ST_SHNDX, ST_VALUE, ST_SIZE = range(6)
R_OFFSET, R_INFO, R_ADDEND = range(3)


SHF_COMPRESSED = 0x800
ELFCOMPRESS_ZLIB, ELFCOMPRESS_ZSTD = 1, 2


def compressed(kind, size, payload):
    """A compressed section's bytes: its header (Elf64_Chdr) claiming `size`, then `payload`."""
    return struct.pack("<IIQQ", kind, 0, size, 1) + payload


def zlib_zeros(size):
    """A zlib stream of `size` zero bytes, made a MiB at a time."""
    z, mib = zlib.compressobj(9), bytes(1 << 20)
    return b"".join(z.compress(mib) for _ in range(size >> 20)) + z.compress(bytes(size % (1 << 20))) + z.flush()


def zstd_zeros(size):
    """A zstd frame of `size` zero bytes (a multiple of 128 KiB), each 128 KiB one RLE block of 4 bytes."""
    blocks = size >> 17
    frame = struct.pack("<IB", 0xFD2FB528, 0xE0) + struct.pack("<Q", size)  # single segment, 8-byte size
    for i in range(blocks):
        frame += struct.pack("<I", (1 << 17) << 3 | 1 << 1 | (i == blocks - 1))[:3] + b"\0"
    return frame


def nested_dies(depth):
    """.debug_abbrev and .debug_info of one unit whose DIEs nest `depth` deep."""
    abbrev = bytes([1, 0x11, 1, 0, 0, 2, 0x0B, 1, 0, 0, 0])  # compile unit, lexical block: children, no attributes
    dies = bytes([1]) + bytes([2]) * depth + bytes(depth + 1)
    unit = struct.pack("<HIB", 4, 0, 8) + dies  # DWARF 4, abbreviations at 0, 8-byte addresses
    return abbrev, struct.pack("<I", len(unit)) + unit


def member_header(name, size):
    text = (name.ljust(16) + "0".ljust(12) + "0".ljust(6) + "0".ljust(6) + "644".ljust(8) + size.ljust(10) + "`\n").encode()
    assert len(text) == 60, name
    return text


def archive(members, index=None, magic=b"!<arch>\n", thin=False):
    """members: (name, bytes) in order; index: (symbol, member number) or None."""
    long_names, names = b"", []
    for name, _ in members:
        if len(name) < 16:
            names.append(name + "/")
        else:
            names.append("/" + str(len(long_names)))
            long_names += name.encode() + b"/\n"
    extra = b"" if not long_names else member_header("//", str(len(long_names))) + long_names + b"\0" * (len(long_names) % 2)

    def layout(index_size):
        offsets, at = [], len(magic) + (60 + index_size if index is not None else 0) + len(extra)
        for _, data in members:
            offsets.append(at)
            at += 60 + (0 if thin else len(data) + len(data) % 2)
        return offsets

    body = b""
    if index is not None:
        symbols = b"".join(s.encode() + b"\0" for s, _ in index)
        size = 4 + 4 * len(index) + len(symbols)
        offsets = layout(size + size % 2)
        table = struct.pack(">I", len(index)) + b"".join(struct.pack(">I", offsets[m]) for _, m in index) + symbols
        table += b"\0" * (len(table) % 2)
        body += member_header("/", str(size)) + table
    body += extra
    for name, (_, data) in zip(names, members):
        body += member_header(name, str(len(data)))
        if not thin:
            body += data + b"\0" * (len(data) % 2)
    return magic + body


def main(right_path, ibt_path):
    right = open(right_path, "rb").read()
    ibt = open(ibt_path, "rb").read()
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "other.s")
        with open(source, "w") as f:
            f.write(".text\n.globl other\nother: ret\n")
        subprocess.run(["as", source, "-o", os.path.join(tmp, "other.o")], check=True)
        subprocess.run(["strip", "--strip-unneeded", "-R", ".note.gnu.property", "-K", "other",
                        os.path.join(tmp, "other.o")], check=True)
        other = open(os.path.join(tmp, "other.o"), "rb").read()

    e = lambda data=right: Elf(data)
    text = ".text.__syscall_ret"
    # Objects.
    write("section_past_end.o", e().edit_header(text, SIZE, len(right)).data)
    write("section_offset_wraps.o", e().edit_header(text, OFFSET, 2**64 - 0x10).data)
    write("shstrndx_past_sections.o", bytes(right[:0x3E]) + struct.pack("<H", 99) + bytes(right[0x40:]))
    symtab_index = e().section(".symtab")
    write("shstrndx_not_strtab.o", bytes(right[:0x3E]) + struct.pack("<H", symtab_index) + bytes(right[0x40:]))
    write("section_name_past_names.o", e().edit_header(text, NAME, 0x10000).data)
    write("symtab_entsize_zero.o", e().edit_header(".symtab", ENTSIZE, 0).data)
    write("symtab_links_no_strtab.o", e().edit_header(".symtab", LINK, symtab_index).data)
    write("rela_entsize_zero.o", e().edit_header(".rela" + text, ENTSIZE, 0).data)
    write("rela_links_past_sections.o", e().edit_header(".rela" + text, LINK, 99).data)
    # Linked to section 0, whose header claims a symbol table named past the section names.
    null_symtab = e().edit_header(".rela" + text, LINK, 0)
    null_header = null_symtab.header(0)
    null_header[TYPE], null_header[NAME] = 2, 0x10000  # SHT_SYMTAB
    null_symtab.set_header(0, null_header)
    write("rela_links_null_symtab.o", null_symtab.data)
    write("rela_applies_past_sections.o", e().edit_header(".rela" + text, INFO, 99).data)
    write("symbol_name_past_strtab.o", e().edit_symbol(ROUTINE, ST_NAME, 0x10000).data)
    strtab_size = e().header(e().section(".strtab"))[SIZE]
    write("symbol_name_unterminated.o", e().edit_header(".strtab", SIZE, strtab_size - 1).data)
    write("symbol_section_past_sections.o", e().edit_symbol(ROUTINE, ST_SHNDX, 200).data)
    write("relocation_symbol_past_symtab.o", e().edit_relocation(".rela" + text, R_INFO, (1000 << 32) | 4).data)
    write("truncated.o", right[: len(right) - 100])
    # Offsets near 2^64, where a check written as offset + size <= end wraps.
    write("accessor_call_offset_wraps.o", e().edit_relocation(".rela" + text, R_OFFSET, 2**64 - 2).data)
    write("ibt_entry_wraps.o", e(ibt).edit_symbol(ROUTINE, ST_VALUE, 2**64 - 2).data)
    # Compressed sections: a header that claims more than its bytes can
    # make, streams that make more than the budget, one that makes more
    # than its header claims; 16 MiB of zeros, each 4 a unit no reader
    # reads; DIEs nested 200,000 deep.
    debug = lambda name, data, flags=SHF_COMPRESSED: e().add_section(name, data, flags)
    write("compressed_size_bomb.o", debug(".debug_info", compressed(ELFCOMPRESS_ZLIB, 2**40, zlib_zeros(1024))).data)
    write("zlib_ratio_bomb.o", debug(".debug_info", compressed(ELFCOMPRESS_ZLIB, 264 << 20, zlib_zeros(264 << 20))).data)
    write("zstd_ratio_bomb.o", debug(".debug_info", compressed(ELFCOMPRESS_ZSTD, 1 << 30, zstd_zeros(1 << 30))).data)
    write("zlib_claims_less.o", debug(".debug_info", compressed(ELFCOMPRESS_ZLIB, 4096, zlib_zeros(16 << 20))).data)
    write("debug_info_zeros.o", debug(".debug_info", compressed(ELFCOMPRESS_ZLIB, 16 << 20, zlib_zeros(16 << 20))).data)
    abbrev, info = nested_dies(200_000)
    deep = debug(".debug_abbrev", abbrev, 0)
    deep.add_section(".debug_info", compressed(ELFCOMPRESS_ZLIB, len(info), zlib.compress(info, 9)), SHF_COMPRESSED)
    write("dies_nested_deep.o", deep.data)

    # Archives.
    indexed = [(ROUTINE.decode(), 1), ("other", 0)]
    members = [("other.o", other), ("right.o", right)]
    good = archive(members, indexed)
    write("index_sends_routine_elsewhere.a", archive(members, [(ROUTINE.decode(), 0), ("other", 0)]))
    write("no_index.a", archive(members))
    routine_header = good.index(b"right.o/")
    size_at = routine_header + 48

    def with_size(field):
        return good[:size_at] + field.ljust(10).encode() + good[size_at + 10 :]

    write("member_size_negative.a", with_size("-60"))
    write("member_size_past_end.a", with_size(str(len(right) + 100)))
    write("member_size_leading_space.a", with_size(" " + str(len(right))))
    write("member_size_not_decimal.a", with_size("0x5b0"))
    write("member_header_truncated.a", good[: routine_header + 30])
    write("member_header_no_terminator.a", good[: routine_header + 58] + b"\n\n" + good[routine_header + 60 :])
    write("member_unpadded.a", archive([("right.o", right)], [(ROUTINE.decode(), 0)]) + member_header("odd/", "1") + b"x")
    write("long_name_missing.a", good.replace(b"right.o/        ", b"/99".ljust(16)))
    write("member_nameless.a", good.replace(b"right.o/        ", b" " * 16))
    index_at = len(b"!<arch>\n") + 60
    write("index_count_past_index.a", good[:index_at] + struct.pack(">I", 0x7FFFFFFF) + good[index_at + 4 :])
    write("index_sends_nowhere.a", good[:index_at + 4] + struct.pack(">I", 11) + good[index_at + 8 :])
    write("index_sends_to_index.a", good[:index_at + 4] + struct.pack(">I", 8) + good[index_at + 8 :])
    index_size = int(good[len(b"!<arch>\n") + 48 : len(b"!<arch>\n") + 58])
    names_end = index_at + index_size
    write("index_names_unterminated.a", good[: names_end - 1] + b"x" + good[names_end:])
    write("index_not_first.a", archive([("right.o", right)]) + member_header("/", "4") + struct.pack(">I", 0))
    # A member whose section runs into the next member: past its own end.
    names = Elf(right).header(Elf(right).section(".shstrtab"))
    cut = Elf(right).edit_header(".shstrtab", SIZE, len(right) - names[OFFSET] + 40).data
    write("member_section_past_member.a", archive([("right.o", cut), ("other.o", other)], [(ROUTINE.decode(), 0)]))

    # Thin archives, whose members are files beside them.
    thin = lambda names, index=None: archive([(n, b"") for n in names], index, b"!<thin>\n", thin=True)
    write("thin_names_itself.a", thin(["thin_names_itself.a"]))
    # Thin archives nested 9 deep, one deeper than the reader follows; the
    # one below them, 8 deep, names the right object itself.
    write("right.o", right)
    for depth in range(1, 10):
        below = "right.o" if depth == 9 else f"thin_nested_{depth + 1}.a"
        write(f"thin_nested_{depth}.a", thin([below], [(ROUTINE.decode(), 0)]))


if __name__ == "__main__":
    main(*sys.argv[1:])
