// The C library calls of the sandboxed library (see build.sh): each stub
// fails the way the real call fails when it is not allowed, so a fuzzed
// script can neither read nor write files, list directories or start
// programs. Linked into every fuzz target.
#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "osk.h"

extern "C" {

FILE* osk_fuzz_fopen(const char* path, const char* mode) {
  // Touch both strings as the real call would, so bad pointers still show.
  (void)strlen(path);
  (void)strlen(mode);
  errno = EACCES;
  return nullptr;
}

FILE* osk_fuzz_freopen(const char* path, const char* mode, FILE*) { return osk_fuzz_fopen(path, mode); }

DIR* osk_fuzz_opendir(const char* path) {
  (void)strlen(path);
  errno = EACCES;
  return nullptr;
}

int osk_fuzz_system(const char* command) {
  if (command) (void)strlen(command);
  errno = EACCES;
  return -1;
}

FILE* osk_fuzz_popen(const char* command, const char* mode) {
  (void)strlen(command);
  (void)strlen(mode);
  errno = EACCES;
  return nullptr;
}

}  // extern "C"

// Targets that do not bound run time themselves (fuzz_compile runs no
// script code of its inputs) get a watchdog that never fires; sandbox.cpp
// has the real one.
__attribute__((weak)) int osk_watchdog(OSK_vm*) { return XNONE; }
