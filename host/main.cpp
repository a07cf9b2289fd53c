// trinx: opens one Osk runtime, registers the binding modules, loads the
// script named on the command line and runs its main function; main's result
// is the exit code.
#include <cstdio>
#include <cstring>

#include "image.h"
#include "midi.h"
#include "net2_module.h"
#include "opengl.h"
#include "physicsbase_module.h"
#include "pindle_module.h"
#include "sdl.h"
#include "tonkel_module.h"
#include "trinx.h"

// One entry a line, so that a new module is one new line.
// clang-format off
const TrinxBinding kTrinxBindings[] = {
    {"trinx", trinx_module_init},
    {"SDL", sdl_module_init},
    {"NET2", net2_module_init},
    {"SDL_image", image_module_init},
    {"OpenGL", opengl_module_init},
    {"midi", midi_module_init},
    // Pindle shows its pictures in the SDL module's surfaces.
    {"Pindle", pindle_module_init},
    {"Tonkel", tonkel_module_init},
    {"physicsbase", physicsbase_module_init},
    {nullptr, nullptr},
};
// clang-format on

static void usage(const char* argv0) {
  uint32_t w = osk_version_word();
  fputs(".------------------------------------------------\n", stderr);
  fprintf(stderr, "| Trinx v%d.%d.%d - An SDL binding for OSK\n", kTrinxMajor, kTrinxMinor, kTrinxMicro);
  fprintf(stderr, "| Using OSK v%d.%d.%d\n|------------------------------------------------\n",
          static_cast<int>(w >> 24), static_cast<int>((w >> 16) & 0xff), static_cast<int>((w >> 8) & 0xff));
  fprintf(stderr, "| Usage: %s [switches] <file> [arguments]\n", argv0);
  fputs("| Switches:  -c  Compile only; don't run\n", stderr);
  fputs("|-           -l  List symbol tree\n", stderr);
  fputs("|--          -a  List VM assembly code\n", stderr);
  fputs("|---         -h  Help\n", stderr);
  fputs("'------------------------------------------------\n", stderr);
}

// Releases the script and closes the runtime, then the subsystems, in this
// order on every path: the script's clean-up hooks and the bindings' unload
// callbacks still find SDL and the network layer open.
static void shut_down(OSK_vm* vm, OSK_module* script, bool subsystems) {
  if (script) osk_release(script);
  osk_state_close(vm);
  if (subsystems) trinx_close_subsystems();
}

int main(int argc, char** argv) {
  const char* argv0 = argc > 0 ? argv[0] : "trinx";
  bool run = true;
  int flags = 0;
  int word = 1;
  for (; word < argc && argv[word][0] == '-'; word++) {
    for (const char* p = argv[word] + 1; *p; p++) {
      switch (*p) {
        case 'c': run = false; break;
        case 'l': flags |= 4; break;
        case 'a': flags |= 8; break;
        default: usage(argv0); return 100;
      }
    }
  }
  const char* script = word < argc ? argv[word] : "main";
  bool default_script = word >= argc;
  int first_arg = default_script ? argc : word + 1;

  OSK_vm* vm = osk_state_open(argc, argv);
  if (!vm) {
    osk_perror(nullptr, 0);
    fputs("Could not initialize OSK!\n", stderr);
    return 2;
  }

  for (const TrinxBinding* b = kTrinxBindings; b->name; b++) {
    if (b->init(vm) != 0) {
      osk_perror(vm, 0);
      fprintf(stderr, "Could not initialize module \"%s\"!\n", b->name);
      osk_state_close(vm);
      return 3;
    }
  }
  // Network events reach scripts as SDL event tables that carry their Socket.
  sdl_set_socket_lookup(net2_socket_lookup);

  OSK_module* module = osk_load(vm, script, flags);
  if (!module) {
    osk_perror(vm, 0);
    fputs("Could not load script!\n", stderr);
    osk_state_close(vm);
    return 4;
  }

  if (!run) {
    osk_perror(vm, 0);
    shut_down(vm, module, false);
    return 0;
  }

  int result = 0;
  int code = osk_push_args(vm, "*Rs", &result, script);
  for (int i = first_arg; code == XNONE && i < argc; i++) code = osk_push_args(vm, "s", argv[i]);
  if (code != XNONE) {
    osk_perror(vm, 0);
    fprintf(stderr, "Could not pass arguments! (%s)\n", osk_exception_name(code));
    shut_down(vm, module, false);
    return 5;
  }

  if (trinx_open_subsystems() != 0) {
    osk_perror(vm, 0);
    fputs("Could not open subsystems!\n", stderr);
    shut_down(vm, module, false);
    return 6;
  }

  code = osk_calln(vm, module, "main");
  if (code != XNONE) {
    osk_perror(vm, 0);
    fprintf(stderr, "Failure in main function! (%s)\n", osk_exception_name(code));
    shut_down(vm, module, true);
    return 7;
  }

  int exit_code = osk_value_to_int(&vm->heap[result]);

  osk_perror(vm, 0);
  if (exit_code != 0 && default_script) {
    fputs("Could not run default main program!\n", stderr);
    usage(argv0);
    shut_down(vm, module, true);
    return 100;
  }
  shut_down(vm, module, true);
  return exit_code;
}
