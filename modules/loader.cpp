// The module loader: finds a script by name (trying the extensions osq and
// osk), reads it, compiles it and runs its __init_module. Sources can also
// come from memory.
#include <cstdio>
#include <cstring>

#include "compiler.h"
#include "modules.h"
#include "vm.h"

namespace {

// An import compiles the imported module in the middle of the importer's
// compile, on the C stack: chains of imports share the bound of nested
// host calls.
struct NestedCompile {
  // The VM whose call_depth is raised for as long as this object lives.
  OSK_vm* vm;
  // Increments on construction and decrements on destruction, so each nested compile counts once
  // toward kCallDepthLimit while it runs. Copying is deleted so one increment is never undone
  // twice.
  explicit NestedCompile(OSK_vm* v) : vm(v) { vm->call_depth++; }
  ~NestedCompile() { vm->call_depth--; }
  NestedCompile(const NestedCompile&) = delete;
  NestedCompile& operator=(const NestedCompile&) = delete;
};

}  // namespace

// A name has an extension when its last '.' comes after every separator.
static bool has_extension(const char* name) {
  // Examples: "lib/a.osk" has an extension. "v1.2/util" has none, since '/' comes after the dot.
  // "util" has none.
  const char* dot = strrchr(name, '.');
  if (!dot) return false;
  for (const char* sep = "/\\:"; *sep; sep++) {
    const char* s = strrchr(name, *sep);
    if (s && s > dot) return false;
  }
  return true;
}

// Reads the whole file into the module's source; raises on failure.
static void read_source(OSK_state* S, OSK_module* m, const char* path) {
  FILE* f = fopen(path, "rb");
  // This raises, so a file that cannot be opened never reaches the protected block.
  if (!f) osk_log_error(S, "Could not open file!");
  char* data = nullptr;
  // The protected block lets the file be closed, and the buffer freed, before the error is raised
  // again below.
  bool ok = osk_protect(S, [&] {
    if (fseek(f, 0, SEEK_END) != 0) osk_log_system(S, "Could not seek to EOF!");
    long size = ftell(f);
    // A size below INT32_MAX keeps size + 1 and source_length within int32.
    if (size < 0 || size >= INT32_MAX) osk_log_system(S, "Could not seek to EOF!");
    if (fseek(f, 0, SEEK_SET) != 0) osk_log_system(S, "Rewind failed!");
    data = static_cast<char*>(osk_alloc(S->vm, static_cast<size_t>(size) + 1));
    if (!data) osk_log_system(S, "Out of memory!");
    if (size > 0 && fread(data, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size)) {
      osk_log_system(S, "Read error!");
    }
    // The source is always terminated, so an empty file gives an empty string.
    data[size] = 0;
    m->source = data;
    m->source_length = static_cast<int32_t>(size);
    // Ownership has passed to the module; clearing data keeps the failure path from freeing it.
    data = nullptr;
  });
  fclose(f);
  if (!ok) {
    osk_free(S->vm, data);
    osk_log_error(S, "Could not load file \"%s\"!", path);
  }
}

static void set_names(OSK_state* S, OSK_module* m, const char* name) {
  // Both names get the full path; if either store fails, this raises.
  if (osk_store_string(m->exports, "__filename", name) || osk_store_string(m->exports, "__modname", name)) {
    osk_log_system(S, "Out of memory when constructing path!");
  }
}

// Runs __init_module; raises when it fails.
static void initialise(OSK_state* S, OSK_module* m) {
  // Raises with the module's name and the exception name whenever __init_module returns anything
  // but XNONE.
  int code = osk_callnf(S->vm, m, "__init_module", nullptr);
  if (code != XNONE) {
    osk_log_error(S, "Could not initialize module '%s'! (%s)", osk_module_name(m), osk_exception_name(code));
  }
}

// Builds the path and reads the source. It then compiles when flag bit 1 is set and runs
// __init_module when bit 2 is set. On any failure it releases the module and returns null, and
// vm->status names the stage that failed.
static OSK_module* load_try(OSK_vm* vm, const char* name, const char* ext, int flags) {
  OSK_state* S = vm->state;
  // With no extension both dot and ext are empty, so the name is used as given.
  const char* dot = ext ? "." : "";
  if (!ext) ext = "";
  osk_log_info(S, "Trying to load \"%s%s%s\"", name, dot, ext);
  OSK_module* m = osk_module_make(vm);
  if (!m) {
    osk_log(S, OSK_MSG_SYSTEM, "Out of memory!");
    return nullptr;
  }
  vm->status = XFILELOAD;
  bool ok = osk_protect(S, [&] {
    // Relative names are taken from the current path; absolute ones as given.
    const char* base = name[0] == '/' ? "" : osk_get_path(vm);
    size_t blen = strlen(base);
    // Example: base "scripts", name "util", ext "osq" gives "scripts/util.osq". A base that
    // already ends in '/', or an empty one, gets no separator.
    const char* sep = (blen == 0 || base[blen - 1] == '/') ? "" : "/";
    size_t need = blen + strlen(sep) + strlen(name) + strlen(dot) + strlen(ext) + 1;
    char* path = static_cast<char*>(osk_alloc(vm, need));
    if (!path) osk_log_system(S, "Out of memory when constructing path!");
    snprintf(path, need, "%s%s%s%s%s", base, sep, name, dot, ext);
    bool named = osk_protect(S, [&] { set_names(S, m, path); });
    // Each step is protected on its own so path is freed before the failure is raised again.
    bool read = named && osk_protect(S, [&] { read_source(S, m, path); });
    osk_free(vm, path);
    if (!read) osk_raise(S);
    if (flags & 1) {
      osk_log_info(S, "Trying to compile \"%s%s%s\"", name, dot, ext);
      vm->status = XCOMPILE;
      // Checked before NestedCompile raises the depth, so the limit counts the imports already in
      // progress.
      if (vm->call_depth >= kCallDepthLimit) {
        osk_log_error(S, "Modules nested too deeply! (Depth: %d)", static_cast<int>(vm->call_depth));
      }
      NestedCompile nested(vm);
      osk_compile_module(S, m, flags);
    }
    if (flags & 2) {
      osk_log_info(S, "Trying to initialize \"%s%s%s\"", name, dot, ext);
      initialise(S, m);
    }
  });
  if (!ok) {
    osk_release(m);
    return nullptr;
  }
  // status goes back to XNONE only on success.
  vm->status = XNONE;
  return m;
}

OSK_module* osk_load_flags(OSK_vm* vm, const char* name, int flags) {
  OSK_module* m = nullptr;
  // A name with an extension is first tried as it is, then with .osq and then .osk added.
  if (has_extension(name)) m = load_try(vm, name, nullptr, flags);
  if (!m) m = load_try(vm, name, "osq", flags);
  if (!m) m = load_try(vm, name, "osk", flags);
  // Errors logged by the failed tries are cleared once one try succeeds.
  if (m) osk_clear_errors(vm->state);
  return m;
}

OSK_module* osk_load(OSK_vm* vm, const char* name, int flags) {
  osk_clear_all(vm->state);
  // Loading from the host always compiles and initialises, whatever flags the caller passes.
  return osk_load_flags(vm, name, flags | 3);
}

OSK_module* osk_import_module(OSK_vm* vm, const char* name) {
  OSK_state* S = vm->state;
  OSK_string* key = osk_string_find(vm, name);
  if (key && S->module_table) {
    OSK_value k = osk_strval(key);
    OSK_value v{};
    // A module already in the table is shared, with a reference taken for the caller, instead of
    // being loaded again.
    if (osk_table_get(S->module_table, &k, &v) == XNONE && osk_is_object(&v)) {
      auto* m = static_cast<OSK_module*>(v.object);
      osk_object_retain(m);
      // Unlinks it from the singly linked unload queue by walking the links to the one that points
      // at m.
      if (m->queued) {
        // Taken back from the unload queue.
        OSK_module** link = &S->unload_queue;
        while (*link && *link != m) link = &(*link)->queue_next;
        if (*link) *link = m->queue_next;
        m->queued = 0;
        m->queue_next = nullptr;
      }
      return m;
    }
  }
  // Not in the table: loaded, compiled and initialised from file.
  return osk_load_flags(vm, name, 3);
}

OSK_module* osk_import(OSK_vm* vm, const char* name) {
  osk_clear_all(vm->state);
  return osk_import_module(vm, name);
}

OSK_module* osk_load_source(OSK_vm* vm, const char* source, int length) {
  OSK_state* S = vm->state;
  if (length < 0) return nullptr;
  OSK_module* m = osk_module_make(vm);
  if (!m) return nullptr;
  bool ok = osk_protect(S, [&] {
    m->source = static_cast<char*>(osk_alloc(vm, static_cast<size_t>(length) + 1));
    if (!m->source) osk_log_system(S, "Could not allocate space for source!");
    memcpy(m->source, source, static_cast<size_t>(length));
    m->source[length] = 0;
    m->source_length = length;
    // The name carries the length and the source address, which tells memory scripts apart.
    char name[256];
    snprintf(name, sizeof name, "memory script, %u bytes from %p", static_cast<unsigned>(length),
             static_cast<const void*>(source));
    set_names(S, m, name);
    // Reads the name back to confirm that set_names stored it.
    if (!osk_table_get_string(m->exports, "__modname")) osk_log_internal(S, "Script name went missing in action!");
  });
  if (!ok) {
    osk_release(m);
    return nullptr;
  }
  return m;
}

OSK_module* osk_compile_source(OSK_vm* vm, const char* source, int length, int flags) {
  OSK_state* S = vm->state;
  OSK_module* m = osk_load_source(vm, source, length);
  if (!m) return nullptr;
  // Clears earlier errors so only this compile's messages remain.
  osk_clear_errors(S);
  bool ok = osk_protect(S, [&] {
    osk_compile_module(S, m, flags);
    initialise(S, m);
  });
  if (!ok) {
    osk_release(m);
    return nullptr;
  }
  return m;
}

void osk_loader_open(OSK_state* S) {
  // The compiler reaches loading and importing through these hooks.
  S->hooks.load = osk_load_flags;
  S->hooks.import = osk_import_module;
}
