// Opening a runtime: start-up in a fixed order through every layer of the
// language, and shut-down with its leak check. This is the one file that
// knows all the layers; each installs the calls the layers below it make
// upward (OSK_hooks) when it opens.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler.h"
#include "modules.h"
#include "osk.h"
#include "state.h"
#include "vm.h"

static void* std_alloc(OSK_vm*, size_t n) { return malloc(n); }
static void* std_realloc(OSK_vm*, void* p, size_t n) { return realloc(p, n); }
static void std_free(OSK_vm*, void* p) { free(p); }

static bool sbuffers_open(OSK_state* S) {
  S->sbuffers = static_cast<OSK_sbuffer*>(S->allocator.alloc(nullptr, sizeof(OSK_sbuffer) * OSK_SBUF_COUNT));
  if (!S->sbuffers) return false;
  memset(S->sbuffers, 0, sizeof(OSK_sbuffer) * OSK_SBUF_COUNT);
  for (int i = 0; i < OSK_SBUF_COUNT; i++) S->sbuffers[i].next = i + 1 < OSK_SBUF_COUNT ? &S->sbuffers[i + 1] : nullptr;
  S->sfree = S->sbuffers;
  return true;
}

// ---------------------------------------------------------------------------
// Start-up

// A raise inside stands for the message in *failure.
static void register_builtin_classes(OSK_vm* vm, const char** failure) {
  OSK_state* S = vm->state;
  // Names are strings, so the first three classes are named only once the
  // string class exists.
  osk_register_class(vm, COBJECT, nullptr, -1, nullptr, nullptr, nullptr);
  osk_register_class(vm, CCLASS, nullptr, COBJECT, nullptr, nullptr, nullptr);
  osk_string_register(vm);
  osk_object_retain(S->classes[CCLASS]);

  bool ok = osk_protect(S, [&] { S->root = osk_s_make(S, nullptr, "root_namespace", SYM_BODY); });
  if (!ok || !S->root) {
    // Reported on its own, not as a failed class registration.
    *failure = "Could not add root_namespace symbol!\n";
    osk_raise(S);
  }

  osk_register_class(vm, COBJECT, "object", -1, nullptr, nullptr, nullptr);
  osk_register_class(vm, CCLASS, "class", COBJECT, nullptr, nullptr, nullptr);
  {
    OSK_classdef* sc = S->classes[CSTRING];
    OSK_symbol* sym = osk_s_make_named(S, S->root, sc->name, SYM_CLASS);
    osk_object_retain(sc);
    sym->object = sc;
    S->class_symbols[CSTRING] = sym;
  }

  osk_register_class(vm, CVALUE, "value", -1, nullptr, nullptr, nullptr);
  osk_register_class(vm, OSK_TNIL, "\x01nil", CVALUE, nullptr, nullptr, nullptr);
  osk_register_class(vm, OSK_TREAL, "real", CVALUE, nullptr, nullptr, nullptr);
  osk_register_class(vm, OSK_TINTEGER, "integer", CVALUE, nullptr, nullptr, nullptr);
  osk_register_class(vm, OSK_TBOOLEAN, "boolean", CVALUE, nullptr, nullptr, nullptr);
  osk_register_class(vm, OSK_TTYPEID, "typeid", CVALUE, nullptr, nullptr, nullptr);
  osk_register_class(vm, OSK_TOBJREF, "\x01objref", CVALUE, nullptr, nullptr, nullptr);
  osk_register_class(vm, OSK_TWEAKREF, "\x01weakref", CVALUE, nullptr, nullptr, nullptr);

  osk_function_register(vm);
  osk_module_register(vm);
  osk_array_register(vm);
  osk_table_register(vm);
  osk_vector_register(vm);
  osk_dstring_register(vm);
}

// Logs a start-up failure (an internal error, not raised) and closes what exists.
static OSK_vm* fail(OSK_vm* vm, OSK_state* S, const char* message) {
  if (message) osk_log(S, OSK_MSG_INTERNAL, "%s", message);
  if (vm) {
    // The caller gets no VM to print the log with: what went wrong is shown now.
    osk_print_log(S, 0);
    osk_clear_all(S);
    osk_state_close(vm);
  } else {
    // Without a VM only the log and the buffers exist. The caller cannot
    // print the log; internal errors were echoed when they were logged.
    osk_clear_all(S);
    if (S->sbuffers) S->allocator.free(nullptr, S->sbuffers);
    S->allocator.free(nullptr, S);
  }
  return nullptr;
}

OSK_vm* osk_state_open(int argc, char** argv) { return osk_state_open_with(argc, argv, nullptr); }

OSK_vm* osk_state_open_with(int argc, char** argv, const OSK_allocator* allocator) {
  OSK_allocator a = allocator ? *allocator : OSK_allocator{std_alloc, std_realloc, std_free};
  auto* S = static_cast<OSK_state*>(a.alloc(nullptr, sizeof(OSK_state)));
  if (!S) return nullptr;
  memset(S, 0, sizeof *S);
  S->allocator = a;

  if (!sbuffers_open(S)) return fail(nullptr, S, "Could not allocate compiler API string buffers!\n");

  S->error_module = -1;
  OSK_vm* vm = osk_vm_create(S, 256);
  if (!vm) return fail(nullptr, S, "Could not initialize virtual machine!\n");
  S->vm = vm;

  if (!osk_casts_open(S, 28)) return fail(vm, S, "Could not initialize type casting subsystem!\n");

  const char* failure = "Could not register built-in classes!\n";
  if (!osk_protect(S, [&] { register_builtin_classes(vm, &failure); })) return fail(vm, S, failure);
  osk_fill_generic_casts(vm);

  S->modname_table = osk_table_new(vm);
  if (!S->modname_table) return fail(vm, S, "Could not create module name table!\n");
  S->module_table = osk_table_new(vm);
  if (!S->module_table) return fail(vm, S, "Could not create module table!\n");
  S->environment = osk_table_new(vm);
  if (!S->environment) return fail(vm, S, "Could not create 'environment' table!\n");

  {
    bool ok = false;
    OSK_array* paths = osk_array_new(vm, 3);
    if (paths) {
      const char* const dirs[3] = {".", "/usr/lib/OSK", ""};
      ok = true;
      for (const char* d : dirs) {
        OSK_string* s = osk_string_new(vm, d);
        if (!s) {
          ok = false;
          break;
        }
        OSK_value v = osk_strval(s);
        ok = osk_array_append(paths, &v) == XNONE;
        osk_object_release(s);
        if (!ok) break;
      }
      if (ok) {
        OSK_value pv = osk_objref(paths);
        ok = osk_protect(S, [&] { ok = osk_store_named(S->environment, "path_modules", &pv) == XNONE; }) && ok;
      }
      osk_object_release(paths);
    }
    if (!ok) return fail(vm, S, nullptr);
  }

  if (!osk_protect(S, [&] {
        osk_register_keywords(vm);
        osk_register_operators(vm);
      })) {
    return fail(vm, S, "Could not register keywords and operators!\n");
  }
  if (!osk_protect(S, [&] { osk_compiler_open(S); })) return fail(vm, S, "Could not open compiler start context!\n");
  osk_loader_open(S);
  if (!osk_protect(S, [&] { osk_set_path(vm, "./"); })) return fail(vm, S, nullptr);

  if (osk_bil_init(vm)) return fail(vm, S, "Could not initialize built-in library!\n");
  if (osk_system_init(vm, argc, argv)) return fail(vm, S, "Could not initialize built-in system module!\n");
  if (osk_math_init(vm)) return fail(vm, S, "Could not initialize built-in math module!\n");
  if (osk_io_init(vm)) return fail(vm, S, "Could not initialize built-in io module!\n");
  if (osk_dir_init(vm)) return fail(vm, S, "Could not initialize built-in directory module!\n");
  if (osk_dsp_init(vm)) return fail(vm, S, "Could not initialize built-in DSP module!\n");
  return vm;
}

// ---------------------------------------------------------------------------
// Shut-down

static void release_field(OSK_object** field) {
  if (*field) {
    OSK_object* o = *field;
    *field = nullptr;
    osk_object_release(o);
  }
}

void osk_state_close(OSK_vm* vm) {
  if (!vm || !vm->state) return;
  OSK_state* S = vm->state;
  vm->closing = 1;

  if (S->bil_module) osk_callnf(vm, S->bil_module, "__cleanup", nullptr);
  while (osk_clean_modules(vm) > 0) {}

  osk_compiler_close(S);
  if (S->root) {
    OSK_symbol* root = S->root;
    S->root = nullptr;
    osk_s_destroy(S, root);
  }

  release_field(reinterpret_cast<OSK_object**>(&S->bil_module));
  release_field(reinterpret_cast<OSK_object**>(&S->environment));
  release_field(reinterpret_cast<OSK_object**>(&S->module_table));
  release_field(reinterpret_cast<OSK_object**>(&S->modname_table));
  release_field(reinterpret_cast<OSK_object**>(&S->path));
  // Releasing the tables may have queued modules; let them go too.
  while (osk_clean_modules(vm) > 0) {}

  osk_clear_errors(S);
  osk_clear_warnings(S);

  osk_vm_clear_exception(vm);
  osk_string_pool_close(vm);

  for (int id = S->class_count - 1; id >= 0; id--) {
    if (S->classes[id]) osk_unregister_class(S->classes[id]);
  }

  OSK_classdef* cc = S->class_count > CCLASS ? S->classes[CCLASS] : nullptr;
  OSK_classdef* sc = S->class_count > CSTRING ? S->classes[CSTRING] : nullptr;
  int rc_class = cc ? cc->refcount : 0;
  int rc_string = sc ? sc->refcount : 0;
  // Each of the two class names holds one reference on `string`; a start-up
  // that failed before `class` was named has only the one of `string`.
  int names = (cc && cc->name ? 1 : 0) + (sc && sc->name ? 1 : 0);
  if (cc && sc && rc_class == 2 && rc_string == names) {
    OSK_string* n1 = cc->name;
    OSK_string* n2 = sc->name;
    cc->name = nullptr;
    sc->name = nullptr;
    // The last two strings hold the string class; the string class and the
    // extra start-up reference hold `class`.
    if (n1) osk_object_release(n1);
    if (n2) osk_object_release(n2);
    osk_object_release(cc);
  } else if (cc || sc) {
    osk_log(S, OSK_MSG_VMWARNING,
            "Classes CCLASS and CSTRING refcounts are %d and %d respectively,\n"
            "while they should both be 2 at this point. This means there is\n"
            "a memory leak somewhere (OSK or script bug), and as a result,\n"
            "OSK cannot safely clean up properly.",
            rc_class, rc_string);
    osk_print_log(S, 0);
    osk_clear_all(S);
  }
  osk_free(vm, S->classes);
  S->classes = nullptr;
  S->class_count = 0;

  osk_free(vm, S->casts);
  S->casts = nullptr;
  osk_vm_destroy(vm);
  S->vm = nullptr;
  osk_clear_all(S);
  S->allocator.free(nullptr, S->sbuffers);
  S->allocator.free(nullptr, S);
}
