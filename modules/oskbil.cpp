// The built-in library: the native module oskbil_c (printing, time, shell
// commands, generic container operations, loading and compiling, the module
// system) and the script module oskbil compiled from text kept in the
// program. The exports of oskbil enter the root namespace.
#include <sys/select.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>

#include "compiler.h"
#include "modules.h"
#include "vm.h"

// Text of the script module oskbil, compiled by osk_bil_init.
extern const char kOskbilSource[];

namespace {

// Start-up time of the module, set in osk_bil_init; getms, getus and sleep count from it.
struct TimeBase {
  struct timeval start;
};

TimeBase* time_base(OSK_vm* vm) { return static_cast<TimeBase*>(osk_current_userdata(vm)); }

// Microseconds since start. The usec difference may be negative and is simply added: start
// 10.900000 s and now 12.100000 s give 2 * 1000000 - 800000 = 1200000.
int64_t elapsed_us(const TimeBase* t) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return (static_cast<int64_t>(now.tv_sec) - t->start.tv_sec) * 1000000 +
         (static_cast<int64_t>(now.tv_usec) - t->start.tv_usec);
}

// The same in milliseconds: for that example 2 * 1000 + (-800000 / 1000) = 1200.
int64_t elapsed_ms(const TimeBase* t) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return (static_cast<int64_t>(now.tv_sec) - t->start.tv_sec) * 1000 +
         (static_cast<int64_t>(now.tv_usec) - t->start.tv_usec) / 1000;
}

OSK_value* arg(OSK_vm* vm, int i) { return osk_arg(vm, i); }
OSK_value* result(OSK_vm* vm) { return osk_result(vm); }

int version(OSK_vm* vm) {
  OSK_value* n = arg(vm, 0);
  if (n->type != OSK_TINTEGER) return XNEEDINTEGER;
  if (n->integer < 0 || n->integer > 3) return XWRONGINDEX;
  // Returns byte n of the version word, with n = 0 the most significant. With w = 0x01020304, n =
  // 1 shifts by 16 and gives 2.
  uint32_t w = osk_version_word();
  *result(vm) = osk_int(static_cast<int32_t>((w >> (24 - 8 * n->integer)) & 0xff));
  return XNONE;
}

int exception_name(OSK_vm* vm) {
  OSK_value* n = arg(vm, 0);
  if (n->type != OSK_TINTEGER) return XNEEDINTEGER;
  // Valid codes are 0..XCOUNT-1.
  if (n->integer > XCOUNT - 1) return XHIGHINDEX;
  if (n->integer < 0) return XLOWINDEX;
  OSK_string* s = osk_string_new(vm, osk_exception_name(n->integer));
  if (!s) return XCONSTRUCTOR;
  *result(vm) = osk_strval(s);
  return XNONE;
}

// Prints each argument with no separator and returns the bytes reported written. A failed printf's
// negative count is not added.
int print(OSK_vm* vm) {
  int64_t written = 0;
  for (int i = 0; i < vm->argc; i++) {
    OSK_value* v = arg(vm, i);
    int n = 0;
    switch (v->type) {
      case OSK_TNIL: n = printf("<nil>"); break;
      case OSK_TREAL: n = printf("%.12g", v->real); break;
      case OSK_TINTEGER: n = printf("%d", v->integer); break;
      case OSK_TBOOLEAN: n = printf("%s", v->integer ? "true" : "false"); break;
      case OSK_TTYPEID: n = printf("<typeid %s>", osk_typename(vm, v->integer)); break;
      case OSK_TOBJREF:
      case OSK_TWEAKREF: {
        const char* bytes;
        int32_t len;
        if (osk_text_bytes(v, &bytes, &len)) {
          // Strings may hold zero bytes: they are written as they are.
          n = static_cast<int>(fwrite(bytes, 1, static_cast<size_t>(len), stdout));
        } else {
          char* d = osk_object_dump(v->object);
          n = printf("%s", d);
          osk_sfree(vm->state, d);
        }
        break;
      }
      default: n = printf("<illegal value; type %u>", v->type); break;
    }
    if (n > 0) written += n;
  }
  *result(vm) = osk_int(static_cast<int32_t>(written));
  return XNONE;
}

int getms(OSK_vm* vm) {
  *result(vm) = osk_int(static_cast<int32_t>(static_cast<uint32_t>(elapsed_ms(time_base(vm)))));
  return XNONE;
}

int getus(OSK_vm* vm) {
  *result(vm) = osk_real(static_cast<double>(elapsed_us(time_base(vm))));
  return XNONE;
}

// Sleeps about ms milliseconds and returns how long it really took. Zero only yields the
// processor. A negative count returns at once, since 0 >= ms on the first check.
int sleep_ms(OSK_vm* vm) {
  TimeBase* tb = time_base(vm);
  int64_t ms = osk_value_to_int(arg(vm, 0));
  int64_t t0 = elapsed_ms(tb), t1;
  if (ms == 0) {
    sched_yield();
    t1 = elapsed_ms(tb);
  } else {
    int64_t prev = t0;
    for (;;) {
      int64_t t = elapsed_ms(tb);
      if (t - prev >= ms) {
        t1 = t;
        break;
      }
      // The wait shrinks by the time passed since the last check, so an early wake-up waits only
      // for the rest. Example: 50 ms asked and woken after 30, the next wait is 20 ms.
      ms -= t - prev;
      struct timeval wait;
      wait.tv_sec = static_cast<time_t>(ms / 1000);
      wait.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
      // select with no descriptors serves as a timed wait.
      select(0, nullptr, nullptr, nullptr, &wait);
      prev = t;
    }
  }
  *result(vm) = osk_int(static_cast<int32_t>(t1 - t0));
  return XNONE;
}

int instruction_count(OSK_vm* vm) {
  *result(vm) = osk_int(0);
  return XNONE;
}

// Returns the function that called the script function calling __caller. From this native frame it
// steps to the caller's frame, then to that frame's caller. It returns nil when either step finds
// no frame or no function.
int caller(OSK_vm* vm) {
  *result(vm) = osk_nil();
  OSK_frame* F = osk_frame_at(vm, vm->base);
  int32_t b = F->caller_base;
  if (b <= 0 || !osk_frame_at(vm, b)->function) return XNONE;
  b = osk_frame_at(vm, b)->caller_base;
  if (b <= 0) return XNONE;
  OSK_function* f = osk_frame_at(vm, b)->function;
  if (!f) return XNONE;
  osk_object_retain(f);
  *result(vm) = osk_objref(f);
  return XNONE;
}

int run_system(OSK_vm* vm) {
  const char* cmd = osk_value_text(arg(vm, 0));
  if (!cmd) return XNEEDSTRING;
  // Flushing first keeps earlier output ahead of the command's own.
  fflush(stdout);
  fflush(stderr);
  int status = system(cmd);
  if (status == -1) return XFILEERROR;
  // A command killed by a signal reports 128 + the signal, as shells do.
  int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  *result(vm) = osk_int(code);
  return XNONE;
}

// Bound to ShellExecute and vacall, which therefore always fail with XNOTIMPLEMENTED.
int not_available(OSK_vm*) { return XNOTIMPLEMENTED; }

int insert(OSK_vm* vm) {
  OSK_value* o = arg(vm, 0);
  if (!osk_is_object(o)) return XNEEDOBJECT;
  // Passes key and value to the object's INSERT metamethod; its code is the result.
  return osk_mm(o->object, MM::INSERT, arg(vm, 1), arg(vm, 2));
}

int remove(OSK_vm* vm) {
  OSK_value* o = arg(vm, 0);
  if (!osk_is_object(o)) return XNEEDOBJECT;
  // Key and count are optional; null is passed for those not given.
  OSK_value* key = vm->argc > 1 ? arg(vm, 1) : nullptr;
  OSK_value* count = vm->argc > 2 ? arg(vm, 2) : nullptr;
  return osk_mm(o->object, MM::DELETE, key, count);
}

int copy(OSK_vm* vm) {
  OSK_value* o = arg(vm, 0);
  if (!osk_is_object(o)) return XNEEDOBJECT;
  // start defaults to 0 and count to length minus start: length 10 and start 3 give 7.
  int32_t start = vm->argc > 1 ? osk_value_to_int(arg(vm, 1)) : 0;
  int32_t count;
  if (vm->argc > 2) {
    count = osk_value_to_int(arg(vm, 2));
  } else {
    OSK_value len{};
    if (int code = osk_mm(o->object, MM::LENGTH, nullptr, &len)) return code;
    count = static_cast<int32_t>(static_cast<int64_t>(osk_value_to_int(&len)) - start);
  }
  OSK_value s = osk_int(start);
  OSK_value r = osk_int(count);
  // The COPY metamethod gets start and count and leaves its result in r.
  if (int code = osk_mm(o->object, MM::COPY, &s, &r)) return code;
  *result(vm) = r;
  return XNONE;
}

int table_position(OSK_vm* vm, OSK_table* t, OSK_tentry** out) {
  int32_t i;
  // Finds the entry at a position, not a key: the second argument as a number in 0..length-1.
  if (!osk_value_number(arg(vm, 1), &i)) i = osk_value_to_int(arg(vm, 1));
  if (i < 0) return XLOWINDEX;
  if (i >= t->length) return XHIGHINDEX;
  *out = osk_table_entry_at(t, i);
  return *out ? XNONE : XMEMORY;
}

int index(OSK_vm* vm) {
  OSK_value* o = arg(vm, 0);
  if (!osk_is_object(o)) return XNEEDOBJECT;
  // Other objects are indexed by key through their GETINDEX metamethod.
  if (o->object->classid != CTABLE) return osk_mm(o->object, MM::GETINDEX, arg(vm, 1), result(vm));
  OSK_tentry* e;
  if (int code = table_position(vm, static_cast<OSK_table*>(o->object), &e)) return code;
  osk_value_copy(result(vm), &e->value);
  return XNONE;
}

int key(OSK_vm* vm) {
  OSK_value* o = arg(vm, 0);
  if (!osk_is_object(o)) return XNEEDOBJECT;
  // Only tables have keys to read by position.
  if (o->object->classid != CTABLE) return XNEEDTABLE;
  OSK_tentry* e;
  if (int code = table_position(vm, static_cast<OSK_table*>(o->object), &e)) return code;
  osk_value_copy(result(vm), &e->key);
  return XNONE;
}

int load(OSK_vm* vm) {
  const char* name = osk_value_text(arg(vm, 0));
  if (!name) return XNEEDSTRING;
  // The name must outlive the load: the argument stays on the heap.
  OSK_module* m = osk_load(vm, name, 0);
  // vm->status holds the stage load_try was in when it failed.
  if (!m) return vm->status != XNONE ? vm->status : XFILELOAD;
  *result(vm) = osk_objref(m);
  return XNONE;
}

int compile(OSK_vm* vm) {
  OSK_value* src = arg(vm, 0);
  const char* text;
  int32_t len;
  if (!osk_text_bytes(src, &text, &len)) return XNEEDSTRING;
  OSK_module* m = osk_load_source(vm, text, len);
  if (!m) return XFILELOAD;
  OSK_state* S = vm->state;
  // A compile failure releases the half-made module.
  if (!osk_protect(S, [&] { osk_compile_module(S, m, 0); })) {
    osk_release(m);
    return XCOMPILE;
  }
  // Runs the module's __init_module; its failure code is passed on.
  if (int code = osk_callnf(vm, m, "__init_module", nullptr)) {
    osk_release(m);
    return code;
  }
  *result(vm) = osk_objref(m);
  return XNONE;
}

int exports(OSK_vm* vm) {
  OSK_module* m = nullptr;
  // With a function argument, this uses that function's module; without one, it uses the module of
  // the script function that called __exports.
  if (vm->argc > 0) {
    OSK_value* f = arg(vm, 0);
    if (!osk_is_object(f) || f->object->classid != CFUNCTION) return XWRONGTYPE;
    m = static_cast<OSK_function*>(f->object)->module;
  } else {
    int32_t b = osk_frame_at(vm, vm->base)->caller_base;
    if (b <= 0 || !osk_frame_at(vm, b)->function) return XBADCONTEXT;
    m = osk_frame_at(vm, b)->function->module;
  }
  if (!m || !m->exports) return XBADCONTEXT;
  // The result holds its own reference.
  osk_object_retain(m->exports);
  *result(vm) = osk_objref(m->exports);
  return XNONE;
}

int modules(OSK_vm* vm) {
  OSK_table* t = vm->state->module_table;
  if (!t) return XBADCONTEXT;
  osk_object_retain(t);
  *result(vm) = osk_objref(t);
  return XNONE;
}

int clean_modules(OSK_vm* vm) {
  osk_clean_modules(vm);
  return XNONE;
}

// Each entry gives the script name, numbers passed to the export and the C function.
const OSK_cfuncdef kExports[] = {
    {"__version", 1, 1, 0, version},
    {"exception_name", 1, 1, 0, exception_name},
    {"print", 1, 0, -1, print},
    {"getms", 1, 0, 0, getms},
    {"getus", 1, 0, 0, getus},
    {"sleep", 1, 1, 0, sleep_ms},
    {"get_instruction_count", 1, 0, 0, instruction_count},
    {"__caller", 1, 0, 0, caller},
    {"system", 1, 1, 0, run_system},
    {"ShellExecute", 1, 2, 3, not_available},
    {"insert", 0, 3, 0, insert},
    {"delete", 0, 1, 2, remove},
    {"copy", 1, 1, 2, copy},
    {"index", 1, 2, 0, index},
    {"key", 1, 2, 0, key},
    {"load", 1, 1, 0, load},
    {"compile", 1, 1, 0, compile},
    {"__exports", 1, 0, 1, exports},
    {"__modules", 1, 0, 0, modules},
    {"__clean_modules", 0, 0, 0, clean_modules},
    {"vacall", 1, 2, 2, not_available},
};

// Exported by osk_bil_init as constants of oskbil_c; the nullptr entry ends the list.
const OSK_constant kShowConstants[] = {
    {"SW_HIDE", 0},           {"SW_SHOWNORMAL", 1}, {"SW_SHOWMINIMIZED", 2}, {"SW_SHOWMAXIMIZED", 3},
    {"SW_SHOWNOACTIVATE", 4}, {"SW_SHOW", 5},       {"SW_MINIMIZE", 6},      {"SW_SHOWMINNOACTIVE", 7},
    {"SW_SHOWNA", 8},         {"SW_RESTORE", 9},    {"SW_SHOWDEFAULT", 10},  {nullptr, 0},
};

}  // namespace

// Creates oskbil_c, compiles oskbil from kOskbilSource and adds oskbil's exports to the root
// namespace. Each failure releases what was made and returns XMODULEINIT, or XMEMORY if the first
// allocation fails.
int osk_bil_init(OSK_vm* vm) {
  OSK_state* S = vm->state;
  auto* tb = static_cast<TimeBase*>(osk_alloc(vm, sizeof(TimeBase)));
  if (!tb) return XMEMORY;
  // From here tb belongs to the module; it is freed here only when the module is not made.
  OSK_module* native = osk_create_module(vm, "oskbil_c", osk_unload_free_at_close, tb);
  if (!native) {
    osk_free(vm, tb);
    return XMODULEINIT;
  }
  // The time base starts from this moment.
  gettimeofday(&tb->start, nullptr);
  if (!osk_export_cfunctions(native, kExports) || osk_export_constants(native, kShowConstants) != XNONE) {
    osk_release(native);
    return XMODULEINIT;
  }
  // oskbil is compiled only after oskbil_c's exports are in place.
  OSK_module* bil = osk_compile_source(vm, kOskbilSource, static_cast<int>(strlen(kOskbilSource)), 0);
  if (!bil) {
    osk_release(native);
    return XMODULEINIT;
  }
  // Set before the exports are added and cleared again if adding them fails.
  S->bil_module = bil;
  if (!osk_protect(S, [&] { osk_s_add_exports(S, S->root, bil); })) {
    S->bil_module = nullptr;
    osk_release(bil);
    osk_release(native);
    return XMODULEINIT;
  }
  // Gives up only this function's reference.
  osk_release(native);
  return XNONE;
}
