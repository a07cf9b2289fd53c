// The `system` module: the platform and the running executable, as string
// constants fixed when the module is made.
#include <cstring>

#include "modules.h"

int osk_system_init(OSK_vm* vm, int argc, char** argv) {
  // EXEPATH and EXENAME are the two halves of argv[0] around its last "/".
  char* path = nullptr;
  char* name = nullptr;
  if (argc >= 1 && argv && argv[0]) {
    const char* a0 = argv[0];
    const char* slash = strrchr(a0, '/');
    size_t plen = slash ? static_cast<size_t>(slash - a0) : 0;
    const char* n = slash ? slash + 1 : a0;
    path = static_cast<char*>(osk_alloc(vm, plen + 1));
    name = static_cast<char*>(osk_alloc(vm, strlen(n) + 1));
    if (path) {
      memcpy(path, a0, plen);
      path[plen] = 0;
    }
    if (name) strcpy(name, n);
  } else {
    path = static_cast<char*>(osk_alloc(vm, 1));
    name = static_cast<char*>(osk_alloc(vm, sizeof "<unknown executable>"));
    if (path) path[0] = 0;
    if (name) strcpy(name, "<unknown executable>");
  }
  int code = XNONE;
  OSK_module* m = nullptr;
  if (!path || !name) code = XMODULEINIT;
  if (!code) {
    m = osk_create_module(vm, "system", osk_unload_at_close, nullptr);
    if (!m) code = XMODULEINIT;
  }
  if (!code) {
    const struct {
      const char* key;
      const char* value;
    } constants[] = {{"ARCH", "linux"}, {"SOEXT", ".so"}, {"EXENAME", name}, {"EXEPATH", path},
                     {"DIRSEP", "/"},   {"CFGPATH", "~"}, {"HOMEPATH", "~"}};
    for (const auto& c : constants) {
      if (osk_export_string(m, c.key, c.value)) code = XMODULEINIT;
    }
  }
  osk_free(vm, path);
  osk_free(vm, name);
  osk_release(m);
  return code;
}
