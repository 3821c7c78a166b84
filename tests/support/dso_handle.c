/* SPDX-License-Identifier: MIT */
/* The one symbol of the start files that a module linked without them may
   need: the handle atexit registers a module's exit functions under, which a
   runtime the build's flags link in (clang's profile runtime) calls. */
__attribute__((visibility("hidden"))) void *__dso_handle = &__dso_handle;
