/* SPDX-License-Identifier: MIT */
/* What links the routine into a module: a library function and a program's
   main that call it. */
long __syscall_ret(unsigned long raw);

long forward(unsigned long raw) { return __syscall_ret(raw); }

int main(int argc, char** argv) {
    (void)argv;
    return (int)forward((unsigned long)-argc);
}
