/* SPDX-License-Identifier: MIT */
/* Pulls the library's wrapper into the module, which then exports it. */
long consumer_close(int fd, int *error);

__attribute__((__visibility__("hidden"))) long (*const keep_consumer_close)(int, int *) = consumer_close;
