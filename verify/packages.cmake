# SPDX-License-Identifier: MIT
# The packages the verifier's libraries link: libelf reads objects, libdw
# their unwind tables and debugging information, libzstd and zlib the
# compressed debugging sections, capstone decodes and z3 solves. Found by the build
# that makes the verifier and by one that takes it from another build.
find_package(PkgConfig REQUIRED)
pkg_check_modules(libelf REQUIRED IMPORTED_TARGET libelf)
pkg_check_modules(libdw REQUIRED IMPORTED_TARGET libdw)
# zstd-compressed debugging sections, which libelf before elfutils 0.189 cannot read.
pkg_check_modules(libzstd REQUIRED IMPORTED_TARGET libzstd)
# Compressed sections streamed, whichever their compression, to check them.
pkg_check_modules(zlib REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(capstone REQUIRED IMPORTED_TARGET capstone)
pkg_check_modules(z3 REQUIRED IMPORTED_TARGET z3)
