// libFuzzer target: the io module's read on arbitrary memfile contents.
// The input is split: its first byte says how many of the following bytes
// (times 2) are operations, the rest is the content of a dstring that a
// memfile reads from. A fixed driver script (compiled once per input, in a
// runtime of its own, see sandbox.h) runs the operations: reads of byte
// counts, integers and reals, position changes, changes to the dstring under
// the memfile, and reads straight from the dstring and from a string.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "osk.h"
#include "sandbox.h"

namespace {

const char kDriver[] = R"osk(
import "io";
export procedure drive(ops, data) {
  local m = memfile [data];
  local text = (string)data;
  for local i = 0, sizeof ops - 2, 2 {
    local op = ops[i];
    local n = ops[i + 1];
    try {
      switch op % 12
        case 0 read(m, integer);
        case 1 read(m, real);
        case 2 read(m, n);
        case 3 read(m);
        case 4 m.position = n;
        case 5 m.position = sizeof data - n;
        case 6 delete(data, 0, n |< sizeof data);
        case 7 insert(data, n |< sizeof data, "xyz");
        case 8 { read(data, integer); read(data, real); }
        case 9 { read(text, integer); read(text, real); }
        case 10 read(m, n * 65536 + ops[i]);
        default m.buffer = data;
    } except {
      if (typeof exception != integer) throw exception;
    }
  }
  close(m);
  try read(m); except {}
}
)osk";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  size_t nops = std::min<size_t>(size_t{data[0]} * 2, size - 1);
  const uint8_t* ops = data + 1;
  const uint8_t* content = ops + nops;
  size_t clen = size - 1 - nops;

  OSK_vm* vm = fuzz::open_runtime();
  OSK_module* m = osk_compile_source(vm, kDriver, static_cast<int>(sizeof kDriver - 1), 0);
  if (!m) {
    osk_perror(vm, 0);
    fprintf(stderr, "fuzz_ioread: the driver did not compile\n");
    abort();
  }
  OSK_dstring* o = osk_dstring_new(vm, reinterpret_cast<const char*>(ops), static_cast<int>(nops));
  OSK_dstring* d = osk_dstring_new(vm, reinterpret_cast<const char*>(content), static_cast<int>(clen));
  if (!o || !d) abort();
  int code = osk_callnf(vm, m, "drive", "oo", o, d);
  // Only exception codes are caught by the driver; anything else it lets
  // through is a finding.
  if (code != XNONE && code != XOVERFLOW) {
    osk_perror(vm, 0);
    fprintf(stderr, "fuzz_ioread: drive failed with %s\n", osk_exception_name(code));
    abort();
  }
  osk_object_release(o);
  osk_object_release(d);
  osk_release(m);
  osk_clear_all(vm->state);
  if (fuzz::close_runtime(vm)) fuzz::keep_leaking_input(data, size);
  return 0;
}
