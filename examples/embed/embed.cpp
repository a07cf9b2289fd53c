// A program that embeds Osk: it opens a runtime, gives scripts a native
// module of its own, loads a script from memory, calls the script's
// functions with arguments and reads their results, and turns a script's
// exception into a message of its own.
//
//   g++ -std=c++20 embed.cpp $(pkg-config --cflags --libs osk) -o embed && ./embed
#include <osk.h>

#include <cstdio>

// The host's state that its native functions reach through the module.
struct Shop {
  double tax_rate;
  int sold;
};

// price(net): the net price with the host's tax added. Arguments are
// borrowed heap slots; the result is written to the result slot.
static int shop_price(OSK_vm* vm) {
  auto* shop = static_cast<Shop*>(osk_current_userdata(vm));
  OSK_value* net = osk_arg(vm, 0);
  if (net->type != OSK_TINTEGER && net->type != OSK_TREAL) return XNEEDREAL;
  *osk_result(vm) = osk_real(osk_value_to_real(net) * (1.0 + shop->tax_rate));
  return XNONE;
}

// sell(count): counts sold items on the host's side; no result.
static int shop_sell(OSK_vm* vm) {
  auto* shop = static_cast<Shop*>(osk_current_userdata(vm));
  int32_t n = osk_value_to_int(osk_arg(vm, 0));
  if (n < 0) return XARGUMENTS;  // the script sees this code as an exception
  shop->sold += n;
  return XNONE;
}

// The module the script imports as "shop". The runtime owns it once it is
// released; the unload callback keeps it until the runtime closes.
static bool open_shop_module(OSK_vm* vm, Shop* shop) {
  OSK_module* m = osk_create_module(vm, "shop", osk_unload_at_close, shop);
  if (!m) return false;
  bool ok = osk_export_cfunction(m, 1, "price", 1, 0, 0, shop_price) &&
            osk_export_cfunction(m, 0, "sell", 1, 0, 0, shop_sell) &&
            osk_export_real(m, "TAX", shop->tax_rate) == XNONE;
  osk_release(m);
  return ok;
}

static const char kScript[] = R"(
import "shop";

// The total of an order of count items at a net price each.
export function order(count, net) {
  sell(count);
  return count * price(net);
}

export procedure refund(count) {
  if (count > 10) throw "refunds above 10 items need a manager";
  print("refunded ", count, " items\n");
}
)";

// Says why a call failed: the exception code's name, and the value the
// script threw (a script's throw of a non-integer answers XOTHER).
static void report(OSK_vm* vm, const char* what, int code) {
  const OSK_value* thrown = &vm->exception;
  if (const char* text = osk_value_text(thrown)) {
    fprintf(stderr, "%s failed: %s: %s\n", what, osk_exception_name(code), text);
  } else if (thrown->type == OSK_TINTEGER) {
    fprintf(stderr, "%s failed: %s\n", what, osk_exception_name(thrown->integer));
  } else {
    fprintf(stderr, "%s failed: %s\n", what, osk_exception_name(code));
  }
}

int main(int argc, char** argv) {
  OSK_vm* vm = osk_state_open(argc, argv);
  if (!vm) {
    osk_perror(nullptr, 0);
    return 1;
  }
  Shop shop{0.25, 0};
  if (!open_shop_module(vm, &shop)) {
    osk_perror(vm, 0);
    osk_state_close(vm);
    return 1;
  }

  // Compiles the text and runs its top level; null with the messages in
  // the log when it does not compile.
  OSK_module* script = osk_compile_source(vm, kScript, static_cast<int>(sizeof kScript - 1), 0);
  if (!script) {
    osk_perror(vm, 0);
    osk_state_close(vm);
    return 1;
  }

  // "*" clears the argument stack, "R" asks for the result and tells where
  // it lands, then one letter per argument.
  int result = 0;
  int code = osk_callnf(vm, script, "order", "*Rir", &result, 3, 8.0);
  if (code == XNONE) printf("order(3, 8.0) = %g\n", osk_value_to_real(&vm->heap[result]));
  else report(vm, "order", code);

  // A native function's failure code reaches the script as an exception,
  // and the call answers it when the script does not catch it.
  code = osk_callnf(vm, script, "order", "*Rir", &result, -1, 8.0);
  if (code != XNONE) report(vm, "order(-1, 8.0)", code);
  code = osk_callnf(vm, script, "refund", "*i", 12);
  if (code != XNONE) report(vm, "refund(12)", code);
  printf("sold on the host's books: %d\n", shop.sold);

  osk_release(script);
  osk_state_close(vm);
  return 0;
}
