// The `io` module: binary reading and writing on two kinds of stream, `file`
// (a C library stream) and `memfile` (a dstring with a position of its own).
// Numbers travel big-endian: 4-byte integers and 8-byte IEEE reals.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "modules.h"

namespace {

// Per-VM user data of the module. It holds the class ids given to file and memfile at init, which
// stream_of compares against to tell the two stream kinds apart.
struct IoData {
  int32_t file_class;
  int32_t memfile_class;
};

struct FileObject : OSK_object {
  FILE* fp;  // null when made without a file, or closed
};

struct MemfileObject : OSK_object {
  OSK_dstring* buffer;  // one reference; null once closed
  // Byte offset for the next read or write. Setting it through the index keeps it within 0..length
  // of the buffer. It goes back to 0 when a buffer is attached or the memfile is closed.
  int32_t position;
};

// Fetches the IoData handed to osk_create_module in osk_io_init.
IoData* io_data(OSK_vm* vm) { return static_cast<IoData*>(osk_current_userdata(vm)); }

// Writes the low n bytes of x into b[0..n-1], most significant first, filling from the end: x =
// 0x01020304 with n = 4 gives 01 02 03 04.
void put_be(unsigned char* b, uint64_t x, int n) {
  for (int i = n - 1; i >= 0; i--) {
    b[i] = static_cast<unsigned char>(x & 0xff);
    x >>= 8;
  }
}

// Inverse of put_be: folds in n bytes, each shifting the earlier ones up by 8, so 01 02 03 04
// gives 0x01020304.
uint64_t get_be(const unsigned char* b, int n) {
  uint64_t x = 0;
  for (int i = 0; i < n; i++) x = (x << 8) | b[i];
  return x;
}

// Members are named by their whole text.
enum Member { kNoText, kOther, kPosition, kBuffer };

// A key with no text (a number, say) gives kNoText, which callers report as a wrong type; unknown
// names give kOther, a wrong index. Both classes share this, so a file sees "buffer" as kBuffer
// too and rejects it in its default case.
Member member_of(const OSK_value* key) {
  const char* text = osk_value_text(key);
  if (!text) return kNoText;
  if (strcmp(text, "position") == 0) return kPosition;
  if (strcmp(text, "buffer") == 0) return kBuffer;
  return kOther;
}

// A file offset for scripts: int32.
int offset_value(long offset, OSK_value* result) {
  // ftell gives -1 on failure, which arrives here as a file error.
  if (offset < 0) return XFILEERROR;
  // Offsets past what an int32 holds are refused rather than wrapped.
  if (offset > INT32_MAX) return XOVERFLOW;
  *result = osk_int(static_cast<int32_t>(offset));
  return XNONE;
}

// ---------------------------------------------------------------------------
// file

int file_construct(OSK_vm* vm, int classid, OSK_value* init, int count, OSK_value* result) {
  // Zero arguments make a file with no stream, which stream_of then reports as closed; two give a
  // path and a mode.
  if (count != 0 && count != 2) return XARGUMENTS;
  const char* path = nullptr;
  const char* mode = nullptr;
  if (count == 2) {
    path = osk_value_text(&init[0]);
    mode = osk_value_text(&init[1]);
    if (!path || !mode) return XWRONGTYPE;
  }
  // The object is allocated before the open, so a failed open must free it again.
  auto* f = static_cast<FileObject*>(osk_object_alloc(vm, sizeof(FileObject), classid));
  if (!f) return XMEMORY;
  if (path) {
    // Opened close-on-exec, so that commands the script starts do not
    // inherit the descriptor. Modes take their flags in the five characters
    // after the first one; a longer mode is used as it is.
    char m[8];
    size_t len = strlen(mode);
    // Example: "rb" (length 2) becomes "reb": m[0] = 'r', m[1] = 'e', then "b" and its terminator.
    // The cap of 5 keeps 2 + 5 bytes inside m. A mode that already holds 'e' is used unchanged.
    if (len >= 1 && len <= 5 && !strchr(mode, 'e')) {
      m[0] = mode[0];
      m[1] = 'e';
      memcpy(m + 2, mode + 1, len);  // the rest and the terminator
      mode = m;
    }
    f->fp = fopen(path, mode);
    if (!f->fp) {
      osk_object_free(f);
      return XFILEOPEN;
    }
  }
  *result = osk_objref(f);
  return XNONE;
}

// Shared with io_close: whichever runs first closes the stream and leaves fp null, so the other
// finds nothing to close.
int file_destruct(OSK_object* o) {
  auto* f = static_cast<FileObject*>(o);
  if (f->fp) fclose(f->fp);
  f->fp = nullptr;
  return XNONE;
}

int file_getindex(OSK_object* self, OSK_value* key, OSK_value* result) {
  auto* f = static_cast<FileObject*>(self);
  switch (member_of(key)) {
    case kNoText: return XWRONGTYPE;
    case kPosition:
      // Only "position" is readable; it is the C stream's current offset.
      if (!f->fp) return XFILECLOSED;
      return offset_value(ftell(f->fp), result);
    default: return XWRONGINDEX;
  }
}

int file_setindex(OSK_object* self, OSK_value* key, OSK_value* value) {
  auto* f = static_cast<FileObject*>(self);
  switch (member_of(key)) {
    case kNoText: return XWRONGTYPE;
    case kPosition:
      if (!f->fp) return XFILECLOSED;
      // The value is converted to an int and used as an absolute offset from the start.
      if (fseek(f->fp, osk_value_to_int(value), SEEK_SET) != 0) return XFILESEEK;
      return XNONE;
    default: return XWRONGINDEX;
  }
}

// Measures the size by seeking to the end and back again, so the position is unchanged unless a
// seek fails partway.
int file_length(OSK_object* self, OSK_value*, OSK_value* result) {
  auto* f = static_cast<FileObject*>(self);
  if (!f->fp) return XFILECLOSED;
  long here = ftell(f->fp);
  if (here < 0) return XFILEERROR;
  if (fseek(f->fp, 0, SEEK_END) != 0) return XFILESEEK;
  long size = ftell(f->fp);
  // Back to where it was, whatever the size turned out to be.
  if (fseek(f->fp, here, SEEK_SET) != 0) return XFILESEEK;
  return offset_value(size, result);
}

// ---------------------------------------------------------------------------
// memfile

int memfile_construct(OSK_vm* vm, int classid, OSK_value* init, int count, OSK_value* result) {
  OSK_dstring* d = nullptr;
  if (count == 1) {
    // One argument must be a dstring object. Anything else, or more than one argument, is refused
    // before anything is allocated.
    if (!osk_is_object(&init[0]) || init[0].object->classid != CDSTRING) return XARGUMENTS;
  } else if (count != 0) {
    return XARGUMENTS;
  }
  auto* m = static_cast<MemfileObject*>(osk_object_alloc(vm, sizeof(MemfileObject), classid));
  if (!m) return XMEMORY;
  if (count == 1) {
    d = static_cast<OSK_dstring*>(init[0].object);
    // The memfile takes its own reference to the caller's dstring instead of a copy, so writes
    // through the memfile show in that dstring.
    osk_object_retain(d);
  } else {
    // With no argument it starts on a fresh empty dstring that only it holds.
    d = osk_dstring_new(vm, nullptr, 0);
    if (!d) {
      osk_object_free(m);
      return XMEMORY;
    }
  }
  m->buffer = d;
  *result = osk_objref(m);
  return XNONE;
}

int memfile_destruct(OSK_object* o) {
  auto* m = static_cast<MemfileObject*>(o);
  // The field is cleared before the release, so nothing reaches the dstring through this memfile
  // once its reference is gone.
  if (m->buffer) {
    OSK_dstring* d = m->buffer;
    m->buffer = nullptr;
    osk_object_release(d);
  }
  return XNONE;
}

int memfile_getindex(OSK_object* self, OSK_value* key, OSK_value* result) {
  auto* m = static_cast<MemfileObject*>(self);
  Member which = member_of(key);
  // Key errors come before the closed check, so a bad key on a closed memfile still gives a type
  // or index error.
  if (which == kNoText) return XWRONGTYPE;
  if (which == kOther) return XWRONGINDEX;
  if (!m->buffer) return XFILECLOSED;
  if (which == kPosition) {
    *result = osk_int(m->position);
  } else {
    // The result holds a reference of its own to the shared dstring.
    osk_object_retain(m->buffer);
    *result = osk_objref(m->buffer);
  }
  return XNONE;
}

int memfile_setindex(OSK_object* self, OSK_value* key, OSK_value* value) {
  auto* m = static_cast<MemfileObject*>(self);
  switch (member_of(key)) {
    case kNoText: return XWRONGTYPE;
    case kPosition: {
      if (!m->buffer) return XFILECLOSED;
      int32_t p = osk_value_to_int(value);
      // A position equal to length is allowed: it is the end, where the next write goes. On a
      // 10-byte buffer 0..10 are accepted and 11 gives XFILESEEK.
      if (p < 0 || p > m->buffer->length) return XFILESEEK;
      m->position = p;
      return XNONE;
    }
    case kBuffer: {
      // Attaches a closed memfile again, too.
      if (!osk_is_object(value) || value->object->classid != CDSTRING) return XNEEDDSTRING;
      auto* d = static_cast<OSK_dstring*>(value->object);
      // The new dstring is retained before the old one is released. Assigning the buffer it
      // already holds therefore never lets its count reach zero in between.
      osk_object_retain(d);
      OSK_dstring* old = m->buffer;
      m->buffer = d;
      // A newly attached buffer is read and written from its first byte.
      m->position = 0;
      if (old) osk_object_release(old);
      return XNONE;
    }
    default: return XWRONGINDEX;
  }
}

int memfile_length(OSK_object* self, OSK_value*, OSK_value* result) {
  auto* m = static_cast<MemfileObject*>(self);
  if (!m->buffer) return XFILECLOSED;
  *result = osk_int(m->buffer->length);
  return XNONE;
}

// ---------------------------------------------------------------------------
// Streams

// The stream argument: exactly one of the two is set on success.
int stream_of(OSK_vm* vm, const OSK_value* v, FileObject** file, MemfileObject** mem) {
  IoData* io = io_data(vm);
  *file = nullptr;
  *mem = nullptr;
  // Non-objects get class -1 and so match neither stream class.
  int cls = osk_is_object(v) ? osk_value_class(v) : -1;
  if (cls == io->file_class) {
    *file = static_cast<FileObject*>(v->object);
    // A closed stream still sets its pointer but returns XFILECLOSED, which every caller passes
    // on.
    return (*file)->fp ? XNONE : XFILECLOSED;
  }
  if (cls == io->memfile_class) {
    *mem = static_cast<MemfileObject*>(v->object);
    return (*mem)->buffer ? XNONE : XFILECLOSED;
  }
  return XWRONGTYPE;
}

int put_bytes(FileObject* f, MemfileObject* m, const char* bytes, int32_t n) {
  if (n <= 0) return XNONE;
  // A short fwrite counts as failure. The memfile branch relies on m being set, which stream_of
  // ensures whenever f is null.
  if (f) return fwrite(bytes, 1, static_cast<size_t>(n), f->fp) == static_cast<size_t>(n) ? XNONE : XFILEERROR;
  // The dstring call writes at the current position; position advances by n only when it succeeds.
  if (int code = osk_dstring_write(m->buffer, m->position, bytes, n)) return code;
  m->position += n;
  return XNONE;
}

// Writes each argument after the stream in turn and returns the total bytes. Example: write(s, 1,
// 2.5, "ab") writes 4 + 8 + 2 bytes and returns 14. A rejected argument stops the loop with the
// earlier ones already written.
int io_write(OSK_vm* vm) {
  FileObject* f;
  MemfileObject* m;
  if (int code = stream_of(vm, osk_arg(vm, 0), &f, &m)) return code;
  int64_t total = 0;
  for (int i = 1; i < vm->argc; i++) {
    const OSK_value* v = osk_arg(vm, i);
    unsigned char number[8];
    const char* bytes;
    int32_t n;
    if (v->type == OSK_TREAL) {
      uint64_t bits;
      // The real's bit pattern is taken through memcpy and written most significant byte first.
      memcpy(&bits, &v->real, sizeof bits);
      put_be(number, bits, 8);
      bytes = reinterpret_cast<const char*>(number);
      n = 8;
    } else if (v->type == OSK_TINTEGER) {
      // Integers go out as 4 bytes of two's complement: -1 writes ff ff ff ff.
      put_be(number, static_cast<uint32_t>(v->integer), 4);
      bytes = reinterpret_cast<const char*>(number);
      n = 4;
    } else if (!osk_text_bytes(v, &bytes, &n)) {
      return XARGUMENTS;
    }
    int code;
    if (m && osk_is_object(v) && v->object == m->buffer) {
      // The memfile's own dstring into itself: its block may move while it
      // grows, so the bytes are copied out first.
      char* copy = static_cast<char*>(osk_alloc(vm, static_cast<size_t>(n) + 1));
      if (!copy) return XMEMORY;
      memcpy(copy, bytes, static_cast<size_t>(n));
      code = put_bytes(f, m, copy, n);
      osk_free(vm, copy);
    } else {
      code = put_bytes(f, m, bytes, n);
    }
    if (code) return code;
    // Summed in 64 bits so that many large arguments cannot wrap before the check below.
    total += n;
  }
  if (total > INT32_MAX) return XOVERFLOW;
  *osk_result(vm) = osk_int(static_cast<int32_t>(total));
  return XNONE;
}

// Up to count bytes from a file. The dstring grows with what arrives, so a
// large count on a short file costs no more memory than the file.
int read_file(OSK_vm* vm, FILE* fp, int32_t count, OSK_dstring** out) {
  // Starts empty. The loop grows its block directly and sets length only once reading is done.
  OSK_dstring* d = osk_dstring_new(vm, nullptr, 0);
  if (!d) return XMEMORY;
  int64_t got = 0;
  int code = XNONE;
  while (got < count) {
    // The block holds at most INT32_MAX bytes, the terminator included.
    int64_t room = std::min<int64_t>({count, std::max<int64_t>(4096, got * 2), INT32_MAX - 1});
    // Reached only when the INT32_MAX - 1 cap stops growth before count is met.
    if (room <= got) {
      code = XMEMORY;
      break;
    }
    char* b = static_cast<char*>(osk_realloc(vm, d->buffer, static_cast<size_t>(room) + 1));
    if (!b) {
      code = XMEMORY;
      break;
    }
    d->buffer = b;
    // The capacity includes the byte for the terminator.
    d->capacity = static_cast<int32_t>(room) + 1;
    size_t want = static_cast<size_t>(room - got);
    size_t n = fread(d->buffer + got, 1, want, fp);
    got += static_cast<int64_t>(n);
    // A short read ends the loop. An error fails the read. End of file gives XEOF only when
    // nothing arrived at all; a partial read is returned as it is.
    if (n < want) {
      if (ferror(fp)) code = XFILEERROR;
      else if (got == 0) code = XEOF;
      break;
    }
  }
  if (code) {
    // On failure the partly filled dstring is dropped and nothing is handed back.
    osk_object_release(d);
    return code;
  }
  d->length = static_cast<int32_t>(got);
  // Room past the text reads as zero (the dstring class keeps it so).
  memset(d->buffer + got, 0, static_cast<size_t>(d->capacity - got));
  *out = d;
  return XNONE;
}

// Reads count bytes (1 when not given) from either kind of stream into a new dstring. A count of 0
// gives an empty dstring without checking for end of data.
int read_bytes(OSK_vm* vm) {
  int32_t count = 1;
  if (vm->argc > 1) {
    const OSK_value* c = osk_arg(vm, 1);
    // Only a number or a boolean is taken as count.
    if (c->type != OSK_TREAL && c->type != OSK_TINTEGER && c->type != OSK_TBOOLEAN) return XARGUMENTS;
    count = osk_value_to_int(c);
  }
  if (count < 0) return XLOWVALUE;
  FileObject* f;
  MemfileObject* m;
  if (int code = stream_of(vm, osk_arg(vm, 0), &f, &m)) return code;
  OSK_dstring* d = nullptr;
  if (f) {
    if (int code = read_file(vm, f->fp, count, &d)) return code;
  } else {
    OSK_dstring* src = m->buffer;
    int32_t n = 0;
    if (count > 0) {
      // Running out matters only when bytes were asked for.
      if (m->position >= src->length) return XEOF;
      // Takes what is left when fewer than count remain. Example: length 10, position 7, count 5
      // gives 3 bytes and leaves position at 10.
      n = std::min(count, src->length - m->position);
    }
    // Position moves on only after the new dstring is made.
    d = osk_dstring_new(vm, n > 0 ? src->buffer + m->position : nullptr, n);
    if (!d) return XMEMORY;
    m->position += n;
  }
  *osk_result(vm) = osk_objref(d);
  return XNONE;
}

// One number: `real` (8 bytes) or `integer` (4 bytes), most significant first.
int read_number(OSK_vm* vm, int type) {
  int size;
  if (type == OSK_TREAL) size = 8;
  else if (type == OSK_TINTEGER) size = 4;
  else return XNOTIMPLEMENTED;
  unsigned char b[8];
  const OSK_value* src = osk_arg(vm, 0);
  const char* bytes;
  int32_t n;
  if (osk_text_bytes(src, &bytes, &n)) {
    // Read from the start; nothing is consumed.
    if (n < size) return XEOF;
    memcpy(b, bytes, static_cast<size_t>(size));
  } else {
    FileObject* f;
    MemfileObject* m;
    if (int code = stream_of(vm, src, &f, &m)) return code;
    if (f) {
      size_t got = fread(b, 1, static_cast<size_t>(size), f->fp);
      // Part of a number is no number: a short file ends here.
      if (got < static_cast<size_t>(size)) return ferror(f->fp) ? XFILEERROR : XEOF;
    } else {
      OSK_dstring* d = m->buffer;
      // Testing position > length first keeps length - position from going negative.
      if (m->position > d->length || d->length - m->position < size) return XEOF;
      memcpy(b, d->buffer + m->position, static_cast<size_t>(size));
      m->position += size;
    }
  }
  // Example: bytes 00 00 01 00 give 256, and ff ff ff fe give -2 through the uint32 cast, which
  // keeps the sign bit.
  uint64_t bits = get_be(b, size);
  if (size == 8) {
    double r;
    memcpy(&r, &bits, sizeof r);
    *osk_result(vm) = osk_real(r);
  } else {
    *osk_result(vm) = osk_int(static_cast<int32_t>(static_cast<uint32_t>(bits)));
  }
  return XNONE;
}

int io_read(OSK_vm* vm) {
  // A type id as second argument selects a number read; anything else is treated as a byte count.
  if (vm->argc > 1 && osk_arg(vm, 1)->type == OSK_TTYPEID) return read_number(vm, osk_arg(vm, 1)->integer);
  return read_bytes(vm);
}

int io_close(OSK_vm* vm) {
  FileObject* f;
  MemfileObject* m;
  if (int code = stream_of(vm, osk_arg(vm, 0), &f, &m)) return code;
  if (f) {
    FILE* fp = f->fp;
    // fp is cleared before fclose, so the destructor will not close it again, even when fclose
    // reports failure.
    f->fp = nullptr;
    // Data still buffered is written now; losing it is reported.
    if (fclose(fp) != 0) return XFILEERROR;
  } else {
    OSK_dstring* d = m->buffer;
    // The memfile gives up its reference; the dstring lives on while others hold it. Assigning
    // buffer later attaches the memfile again.
    m->buffer = nullptr;
    m->position = 0;
    osk_object_release(d);
  }
  return XNONE;
}

OSK_classdef* export_stream_class(OSK_module* m, const char* name, OSK_construct construct, OSK_destruct destruct,
                                  OSK_metamethod getindex, OSK_metamethod setindex, OSK_metamethod length) {
  // The three metamethods give scripts indexing by name and the length of a stream.
  OSK_classdef* c = osk_export_class(m, name, -1, construct, destruct, nullptr);
  if (!c) return nullptr;
  osk_set_metamethod(c, MM::GETINDEX, getindex);
  osk_set_metamethod(c, MM::SETINDEX, setindex);
  osk_set_metamethod(c, MM::LENGTH, length);
  return c;
}

}  // namespace

int osk_io_init(OSK_vm* vm) {
  // Zeroed, so both class ids read 0 until they are set below.
  auto* data = static_cast<IoData*>(osk_calloc(vm, sizeof(IoData)));
  if (!data) return XMEMORY;
  // Once this succeeds the data belongs to the module; only the failure path frees it here.
  OSK_module* m = osk_create_module(vm, "io", osk_unload_free_at_close, data);
  if (!m) {
    osk_free(vm, data);
    return XMODULEINIT;
  }
  OSK_classdef* file =
      export_stream_class(m, "file", file_construct, file_destruct, file_getindex, file_setindex, file_length);
  OSK_classdef* mem = export_stream_class(m, "memfile", memfile_construct, memfile_destruct, memfile_getindex,
                                          memfile_setindex, memfile_length);
  int code = XNONE;
  if (!file || !mem) {
    code = XMODULEINIT;
  } else {
    // The ids are kept so stream_of can recognise instances of the two classes.
    data->file_class = file->id;
    data->memfile_class = mem->id;
    if (!osk_export_cfunction(m, 1, "read", 1, 1, 0, io_read) ||
        !osk_export_cfunction(m, 1, "write", 1, -1, 0, io_write) ||
        !osk_export_cfunction(m, 0, "close", 1, 0, 0, io_close)) {
      code = XMODULEINIT;
    }
  }
  // The module frees the user data when it goes.
  osk_release(m);
  return code;
}
