# SPDX-License-Identifier: MIT
# The sources of a module shaped like a C library, for verifier_cost.sh,
# from lines "NAME NUMBER" of the kernel's system calls: under libc/, a
# header, PARTS files of C and a version script.
#
#   awk -v exports=3000 -v ifuncs=64 -v tls=32 -v parts=8 -f c_library.awk
{ calls[NR] = $1; numbers[NR] = $2 }
function part(i) { return sprintf("libc/part_%d.c", i % parts) }
END {
    h = "libc/libc.h"
    print "long __syscall_ret(unsigned long raw) __attribute__((visibility(\"hidden\")));" >h
    print "extern int cpu_feature __attribute__((visibility(\"hidden\")));" >h
    for (i = 1; i <= NR; ++i) printf "long %s(long, long, long, long, long, long);\n", calls[i] >h
    for (i = 0; i < exports; ++i) printf "int fn_%d(const char *, int);\n", i >h
    for (i = 0; i < ifuncs; ++i) {
        printf "unsigned long str_%d(const char *);\n", i >h
        printf "unsigned long hidden_str_%d(const char *) __attribute__((visibility(\"hidden\")));\n", i >h
    }
    for (i = 0; i < parts; ++i) printf "#include \"libc.h\"\n" >part(i)
    # A wrapper of each system call: its raw result to the routine.
    for (i = 1; i <= NR; ++i) {
        f = part(i)
        printf "long %s(long a, long b, long c, long d, long e, long f) {\n", calls[i] >f
        print "    register long r10 __asm__(\"r10\") = d, r8 __asm__(\"r8\") = e, r9 __asm__(\"r9\") = f;" >f
        print "    unsigned long raw;" >f
        printf "    __asm__ volatile(\"syscall\" : \"=a\"(raw) : \"0\"(%dL), \"D\"(a), \"S\"(b), \"d\"(c), \"r\"(r10), \"r\"(r8), \"r\"(r9) : \"rcx\", \"r11\", \"memory\");\n", numbers[i] >f
        print "    return __syscall_ret(raw);\n}" >f
    }
    # Exported functions, calling others through the PLT, the string
    # functions and the wrappers; every tenth also under an older version.
    for (i = 0; i < exports; ++i) {
        f = part(i)
        printf "int fn_%d(const char *s, int n) {\n    int h = %d;\n    for (int k = 0; k < n; ++k) h = h * 31 + s[k];\n", i, i >f
        if (i % 8 == 1) printf "    h += fn_%d(s, n / 2);\n", i - 1 >f
        if (i % 16 == 3) printf "    h += (int)str_%d(s) + (int)hidden_str_%d(s);\n", i % ifuncs, i % ifuncs >f
        if (i % 32 == 5) printf "    h += (int)%s(h, n, 0, 0, 0, 0);\n", calls[1 + i % NR] >f
        print "    return h;\n}" >f
        if (i % 10 == 0) {
            printf "int fn_%d_old(const char *s, int n) { return fn_%d(s, n) + 1; }\n", i, i >f
            printf "__asm__(\".symver fn_%d_old, fn_%d@LIBC_1.0\");\n", i, i >f
        }
    }
    # String functions chosen at load time, exported and hidden.
    f = "libc/ifunc.c"
    print "#include \"libc.h\"\nint cpu_feature;" >f
    for (i = 0; i < ifuncs; ++i) {
        printf "static unsigned long len_plain_%d(const char *s) { unsigned long n = 0; while (s[n]) ++n; return n + %d; }\n", i, i >f
        printf "static unsigned long len_wide_%d(const char *s) { unsigned long n = 0; while (s[n] && s[n + 1]) n += 2; return n + %d; }\n", i, i >f
        printf "static unsigned long (*resolve_%d(void))(const char *) { return cpu_feature ? len_wide_%d : len_plain_%d; }\n", i, i, i >f
        printf "unsigned long str_%d(const char *) __attribute__((ifunc(\"resolve_%d\")));\n", i, i >f
        printf "unsigned long hidden_str_%d(const char *) __attribute__((ifunc(\"resolve_%d\")));\n", i, i >f
    }
    print "__attribute__((constructor)) static void init_features(void) { cpu_feature = __builtin_cpu_supports(\"avx2\"); }" >f
    # Thread-local variables, dynamic and initial-exec, and tables of pointers.
    f = "libc/data.c"
    print "#include \"libc.h\"" >f
    for (i = 0; i < tls; ++i) {
        printf "__thread long tls_%d;\n", i >f
        printf "static __thread long tls_ie_%d __attribute__((tls_model(\"initial-exec\")));\n", i >f
        printf "long tls_get_%d(void) { return tls_%d + tls_ie_%d; }\n", i, i, i >f
    }
    print "void *const exported_table[] = {" >f
    for (i = 0; i < exports; i += 4) printf "    (void *)fn_%d,\n", i >f
    print "};\nstatic void *const local_table[] = {" >f
    for (i = 0; i < ifuncs; ++i) printf "    (void *)hidden_str_%d,\n", i >f
    print "};\nvoid *local_entry(int i) { return local_table[i]; }" >f
    # The version script: half the calls and a tenth of the functions in the older version.
    f = "libc/libc.map"
    print "LIBC_1.0 {\n  global:" >f
    for (i = 0; i < exports; i += 10) printf "    fn_%d;\n", i >f
    for (i = 1; i <= NR; i += 2) printf "    %s;\n", calls[i] >f
    print "  local: *;\n};\nLIBC_2.0 {\n  global:" >f
    for (i = 0; i < exports; ++i) if (i % 10) printf "    fn_%d;\n", i >f
    for (i = 2; i <= NR; i += 2) printf "    %s;\n", calls[i] >f
    for (i = 0; i < ifuncs; ++i) printf "    str_%d;\n", i >f
    for (i = 0; i < tls; ++i) printf "    tls_%d;\n    tls_get_%d;\n", i, i >f
    print "    exported_table;\n    local_entry;\n    ___errno_location;\n} LIBC_1.0;" >f
}
