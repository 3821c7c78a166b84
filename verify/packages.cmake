# SPDX-License-Identifier: MIT
# The packages the verifier's libraries link: libelf reads objects, libdw
# their unwind tables and debugging information, libzstd and zlib the
# compressed debugging sections, capstone and Zydis decode, z3 and cvc5
# solve. Found by the build that makes the verifier and by one that takes it
# from another build.
find_package(PkgConfig REQUIRED)
pkg_check_modules(libelf REQUIRED IMPORTED_TARGET libelf)
pkg_check_modules(libdw REQUIRED IMPORTED_TARGET libdw)
# zstd-compressed debugging sections, which libelf before elfutils 0.189 cannot read.
pkg_check_modules(libzstd REQUIRED IMPORTED_TARGET libzstd)
# Compressed sections streamed, whichever their compression, to check them.
pkg_check_modules(zlib REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(capstone REQUIRED IMPORTED_TARGET capstone)
pkg_check_modules(z3 REQUIRED IMPORTED_TARGET z3)
# Zydis installs a CMake package; cvc5, on Debian, neither that nor a
# pkg-config file.
find_package(zydis REQUIRED CONFIG)
find_path(cvc5_include cvc5/cvc5.h REQUIRED)
find_library(cvc5_library cvc5 REQUIRED)
if(NOT TARGET cvc5::cvc5)
    add_library(cvc5::cvc5 INTERFACE IMPORTED)
    target_include_directories(cvc5::cvc5 INTERFACE "${cvc5_include}")
    target_link_libraries(cvc5::cvc5 INTERFACE "${cvc5_library}")
endif()
