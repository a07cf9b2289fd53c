// The message log: typed messages that the compiler, loader, registry and VM
// append while they work. Nothing is printed until the host asks for the log,
// except internal and fatal errors, which are echoed at once.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "osk.h"
#include "state.h"

static const char* const kExceptionNames[XCOUNT] = {
#define X(n) #n,
#include "exceptions.def"
#undef X
};

const char* osk_exception_name(int code) {
  if (code < 0 || code >= XCOUNT) return "<unknown>";
  return kExceptionNames[code];
}

const char* osk_message_prefix(int type) {
  switch (type) {
    case OSK_MSG_INFO:
    case 3:
    case OSK_MSG_VMINFO: return "";
    case OSK_MSG_WARNING: return "WARNING: ";
    case OSK_MSG_ERROR: return "ERROR: ";
    case OSK_MSG_VMWARNING: return "VM WARNING: ";
    case OSK_MSG_VMERROR: return "VM ERROR: ";
    case OSK_MSG_INTERNAL: return "INTERNAL ERROR: ";
    case OSK_MSG_SYSTEM: return "SYSTEM ERROR: ";
    case OSK_MSG_FATAL: return "FATAL ERROR: ";
    default: return "<ILLEGAL MESSAGE TYPE>";
  }
}

static void* log_alloc(OSK_state* S, size_t n) { return S->allocator.alloc(S->vm, n); }
static void* log_realloc(OSK_state* S, void* p, size_t n) { return S->allocator.realloc(S->vm, p, n); }
static void log_free(OSK_state* S, void* p) { S->allocator.free(S->vm, p); }

// Writes every non-empty line of text to f, each preceded by lead and prefix.
static void print_lines(FILE* f, const char* lead, const char* prefix, const char* text, int length) {
  const char* p = text;
  const char* end = text + length;
  while (p < end) {
    const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = nl ? nl : end;
    if (stop > p) {
      fputs(lead, f);
      fputs(prefix, f);
      fwrite(p, 1, static_cast<size_t>(stop - p), f);
      fputc('\n', f);
    }
    p = stop + 1;
  }
}

// Appends formatted text to a message, growing its buffer. Answers false when
// memory ran out (the message keeps what it had).
static bool message_append(OSK_state* S, OSK_message* m, const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int need = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (need < 0) return false;
  size_t want = static_cast<size_t>(m->length) + static_cast<size_t>(need) + 1;
  if (want > INT32_MAX) return false;
  if (static_cast<size_t>(m->room) < want) {
    size_t room = static_cast<size_t>(m->length) + 4;
    while (room < want) room *= 2;
    char* text = static_cast<char*>(log_realloc(S, m->text, room));
    if (!text) return false;
    m->text = text;
    m->room = static_cast<int32_t>(room);
  }
  vsnprintf(m->text + m->length, static_cast<size_t>(m->room - m->length), fmt, ap);
  m->length += need;
  return true;
}

static void unlink_message(OSK_state* S, OSK_message* m) {
  if (m->prev) m->prev->next = m->next;
  else S->log_head = m->next;
  if (m->next) m->next->prev = m->prev;
  else S->log_tail = m->prev;
  S->log_bytes -= m->length;
  log_free(S, m->text);
  log_free(S, m);
}

// The log holds at most this much text. A script can make messages without
// end (compiling faulty text in a loop, or text that draws a warning, which
// no clear removes), and the log must not grow for as long as it runs. The
// oldest messages give way; the newest stays whatever its length, so the
// report of what went wrong last is always there. The limit is well above
// what legitimate reports reach: 200 nested runs failing one inside the
// other, each with its call stack, report about 400 KB.
constexpr int64_t kLogLimit = 1024 * 1024;

static void trim_log(OSK_state* S) {
  while (S->log_bytes > kLogLimit && S->log_head != S->log_tail) unlink_message(S, S->log_head);
}

void osk_vlog(OSK_state* S, int type, const char* fmt, va_list ap) {
  if (!S) {
    if (type == OSK_MSG_APPEND || type == OSK_MSG_APPENDLINE) {
      if (type == OSK_MSG_APPENDLINE) fputc('\n', stderr);
      vfprintf(stderr, fmt, ap);
    } else {
      fprintf(stderr, "(no state) %s", osk_message_prefix(type));
      vfprintf(stderr, fmt, ap);
      fputc('\n', stderr);
    }
    return;
  }
  if (type == OSK_MSG_APPEND || type == OSK_MSG_APPENDLINE) {
    OSK_message* last = S->log_tail;
    if (!last) {
      osk_log(S, OSK_MSG_INTERNAL, "(Tried to append to non-existent error/warning message!)");
      osk_vlog(S, OSK_MSG_ERROR, fmt, ap);
      return;
    }
    if (type == OSK_MSG_APPENDLINE && (last->length == 0 || last->text[last->length - 1] != '\n')) {
      osk_log(S, OSK_MSG_APPEND, "\n");
    }
    int32_t before = last->length;
    // A shown message that grows is shown again whole: its new text would
    // be lost otherwise.
    last->shown = 0;
    message_append(S, last, fmt, ap);
    S->log_bytes += last->length - before;
    trim_log(S);
    return;
  }
  auto* m = static_cast<OSK_message*>(log_alloc(S, sizeof(OSK_message)));
  if (m) {
    memset(m, 0, sizeof *m);
    m->type = type;
    m->text = static_cast<char*>(log_alloc(S, 4));
    if (m->text) {
      m->room = 4;
      m->text[0] = 0;
    }
  }
  if (!m || !m->text || !message_append(S, m, fmt, ap)) {
    if (m) {
      log_free(S, m->text);
      log_free(S, m);
    }
    fputs("FATAL ERROR: Could not log error/warning message!\n", stderr);
    return;
  }
  m->prev = S->log_tail;
  if (S->log_tail) S->log_tail->next = m;
  else S->log_head = m;
  S->log_tail = m;
  S->log_bytes += m->length;
  if (type == OSK_MSG_INTERNAL || type == OSK_MSG_FATAL) {
    print_lines(stderr, "*** ", osk_message_prefix(type), m->text, m->length);
  }
  trim_log(S);
}

void osk_log(OSK_state* S, int type, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  osk_vlog(S, type, fmt, ap);
  va_end(ap);
}

void osk_log_info(OSK_state* S, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  osk_vlog(S, OSK_MSG_INFO, fmt, ap);
  va_end(ap);
}

// Logs a message of the given type, preceded by the compiler's source
// position when a compile is under way.
static void log_positioned(OSK_state* S, int type, const char* fmt, va_list ap) {
  char header[768];
  if (S && S->hooks.position_header && S->hooks.position_header(S, header, sizeof header)) {
    // The header and the text form one message; internal and fatal errors
    // are echoed only once the whole text is there.
    int echo_type = type;
    if (type == OSK_MSG_INTERNAL || type == OSK_MSG_FATAL) echo_type = 3;
    OSK_message* before = S->log_tail;
    osk_log(S, echo_type, "%s", header);
    if (S->log_tail == before) {
      // The header was lost for want of memory: the text must not continue
      // an older message.
      osk_vlog(S, type, fmt, ap);
      return;
    }
    osk_vlog(S, OSK_MSG_APPEND, fmt, ap);
    S->log_tail->type = type;
    if (echo_type != type)
      print_lines(stderr, "*** ", osk_message_prefix(type), S->log_tail->text, S->log_tail->length);
  } else {
    osk_vlog(S, type, fmt, ap);
  }
}

void osk_log_warning(OSK_state* S, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_positioned(S, OSK_MSG_WARNING, fmt, ap);
  va_end(ap);
}

void osk_log_error(OSK_state* S, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_positioned(S, OSK_MSG_ERROR, fmt, ap);
  va_end(ap);
  osk_raise(S);
}

static const char kDashes[] = "------------------------------------\n";
static const char kReportRequest[] =
    "Please send a detailed description of\n"
    "what happened to the author of OSK.\n";

void osk_log_internal(OSK_state* S, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_positioned(S, OSK_MSG_INTERNAL, fmt, ap);
  va_end(ap);
  osk_log(S, OSK_MSG_INTERNAL, "%s%s%s", kDashes, kReportRequest, kDashes);
  osk_raise(S);
}

void osk_log_system(OSK_state* S, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_positioned(S, OSK_MSG_SYSTEM, fmt, ap);
  va_end(ap);
  osk_log(S, OSK_MSG_SYSTEM,
          "%sThis is probably a result of system\n"
          "resources going low. If that's not a\n"
          "likely cause, please send a detailed\n"
          "bug report to the author of OSK.\n%s",
          kDashes, kDashes);
  osk_raise(S);
}

void osk_log_fatal(OSK_state* S, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_positioned(S, OSK_MSG_FATAL, fmt, ap);
  va_end(ap);
  osk_log(S, OSK_MSG_FATAL, "%s%s%s", kDashes, kReportRequest, kDashes);
  abort();
}

static const char kBoxTop[] = ".--------------------------------------------------- -- -- - - -  -  -\n";
static const char kBoxBottom[] = "'--------------------------------------------------- -- -- - - -  -  -\n";
static const char kBoxSep[] = "|--- -- - - -  -  -\n";

void osk_print_log(OSK_state* S, int verbose) {
  // The verbose print is the whole record; the plain one is what the user
  // has not seen yet.
  auto wanted = [verbose](const OSK_message* m) { return verbose || !m->shown; };
  OSK_message* first = S->log_head;
  while (first && !wanted(first)) first = first->next;
  if (!verbose && !first) return;
  fputs(kBoxTop, stderr);
  if (!S->log_head) fputs("| OSK says: \"All is well! No errors, no warnings.\"\n", stderr);
  for (OSK_message* m = first; m; m = m->next) {
    if (!wanted(m)) continue;
    if (m != first) fputs(kBoxSep, stderr);
    print_lines(stderr, "| ", osk_message_prefix(m->type), m->text, m->length);
  }
  fputs(kBoxBottom, stderr);
  fflush(stderr);
}

// For the runtime's own reports that cannot wait for the host (a compile
// that the caller recovers from): the messages stay in the log, but the
// host's summary print does not repeat them.
void osk_show_log(OSK_state* S) {
  osk_print_log(S, 0);
  for (OSK_message* m = S->log_head; m; m = m->next) m->shown = 1;
}

void osk_perror(OSK_vm* vm, int verbose) {
  if (!vm) {
    fputs("osk_perror(): No VM! Can't print anything!\n", stderr);
    return;
  }
  if (!vm->state) {
    fputs("osk_perror(): No state! Can't print anything!\n", stderr);
    return;
  }
  osk_print_log(vm->state, verbose);
}

template <class Pred>
static void clear_where(OSK_state* S, Pred drop) {
  OSK_message* m = S->log_head;
  while (m) {
    OSK_message* next = m->next;
    if (drop(m->type)) unlink_message(S, m);
    m = next;
  }
}

void osk_clear_errors(OSK_state* S) {
  clear_where(S, [](int t) { return t != OSK_MSG_WARNING && t != OSK_MSG_VMWARNING; });
}
void osk_clear_warnings(OSK_state* S) {
  clear_where(S, [](int t) { return t == OSK_MSG_WARNING || t == OSK_MSG_VMWARNING; });
}
void osk_clear_info(OSK_state* S) {
  clear_where(S, [](int t) { return t == OSK_MSG_INFO; });
}
void osk_clear_all(OSK_state* S) {
  osk_clear_errors(S);
  osk_clear_warnings(S);
}
