// The `dir` module: directory listings through the class `directory`, whose
// objects answer the members `read` and `close` with the module's two
// functions (called with the directory as their argument).
#include <dirent.h>

#include <cerrno>

#include "modules.h"

namespace {

// The module's userdata; directory_arg compares argument classes against this id.
struct DirData {
  int32_t directory_class;
};

// Class data of `directory`: the member names and what they answer.
struct DirClassData {
  // Keys are matched by object identity in directory_getindex, so a key is recognised only when it
  // is this very string object.
  OSK_string* read_name;
  OSK_string* close_name;
  OSK_function* read;
  OSK_function* close;
};

struct DirectoryObject : OSK_object {
  DIR* stream;  // null once closed
};

// Takes exactly one text argument. On any failure the half-built object is freed, so no object
// without an open stream is returned.
int directory_construct(OSK_vm* vm, int classid, OSK_value* init, int count, OSK_value* result) {
  auto* d = static_cast<DirectoryObject*>(osk_object_alloc(vm, sizeof(DirectoryObject), classid));
  if (!d) return XMEMORY;
  int code = XNONE;
  const char* path = nullptr;
  if (count != 1) {
    code = XARGUMENTS;
  } else if (!(path = osk_value_text(&init[0]))) {
    code = XWRONGTYPE;
  } else if (!(d->stream = opendir(path))) {
    code = XFILEOPEN;
  }
  if (code) {
    osk_object_free(d);
    return code;
  }
  *result = osk_objref(d);
  return XNONE;
}

// Closes only a stream that is still open, so a directory already closed by dir_close is not
// closed twice.
int directory_destruct(OSK_object* o) {
  auto* d = static_cast<DirectoryObject*>(o);
  if (d->stream) closedir(d->stream);
  d->stream = nullptr;
  return XNONE;
}

// Hands out the member function with one added reference for the result; a non-object key or
// missing class data gives XWRONGINDEX.
int directory_getindex(OSK_object* self, OSK_value* key, OSK_value* result) {
  auto* data = static_cast<DirClassData*>(osk_get_classdata(self));
  if (!osk_is_object(key) || !data) return XWRONGINDEX;
  OSK_function* f = nullptr;
  if (key->object == data->read_name) f = data->read;
  else if (key->object == data->close_name) f = data->close;
  if (!f) return XWRONGINDEX;
  osk_object_retain(f);
  *result = osk_objref(f);
  return XNONE;
}

// Gives back the four references taken at init, skipping any null left by a partial init, then
// frees the block.
void directory_unregister(OSK_classdef* cls, void* classdata) {
  auto* data = static_cast<DirClassData*>(classdata);
  if (!data) return;
  OSK_object* held[] = {data->read_name, data->close_name, data->read, data->close};
  for (OSK_object* o : held) {
    if (o) osk_object_release(o);
  }
  osk_free(cls->vm, data);
}

// Answers null when argument 0 is not of this module's class; callers report that as XWRONGTYPE.
DirectoryObject* directory_arg(OSK_vm* vm) {
  const OSK_value* v = osk_arg(vm, 0);
  auto* data = static_cast<DirData*>(osk_current_userdata(vm));
  if (osk_value_class(v) != data->directory_class) return nullptr;
  return static_cast<DirectoryObject*>(v->object);
}

int dir_read(OSK_vm* vm) {
  DirectoryObject* d = directory_arg(vm);
  if (!d) return XWRONGTYPE;
  if (!d->stream) return XFILECLOSED;
  // readdir answers null both at the end and on error; only errno tells them apart, so it is
  // cleared first. The end answers nil.
  errno = 0;
  struct dirent* e = readdir(d->stream);
  if (!e) {
    if (errno) return XFILEREAD;
    *osk_result(vm) = osk_nil();
    return XNONE;
  }
  // The entry's name is copied into a string before a later readdir can reuse the entry.
  OSK_string* name = osk_string_new(vm, e->d_name);
  if (!name) return XMEMORY;
  *osk_result(vm) = osk_strval(name);
  return XNONE;
}

// Closing a closed directory does nothing, as its destructor does.
int dir_close(OSK_vm* vm) {
  DirectoryObject* d = directory_arg(vm);
  if (!d) return XWRONGTYPE;
  if (d->stream) closedir(d->stream);
  d->stream = nullptr;
  return XNONE;
}

}  // namespace

int osk_dir_init(OSK_vm* vm) {
  auto* data = static_cast<DirData*>(osk_calloc(vm, sizeof(DirData)));
  if (!data) return XMEMORY;
  OSK_module* m = osk_create_module(vm, "dir", osk_unload_free_at_close, data);
  if (!m) {
    osk_free(vm, data);
    return XMODULEINIT;
  }
  int code = XMODULEINIT;
  OSK_classdef* c = osk_export_class(m, "directory", -1, directory_construct, directory_destruct, nullptr);
  auto* cd = c ? static_cast<DirClassData*>(osk_calloc(vm, sizeof(DirClassData))) : nullptr;
  // Class data and the unregister hook are set even when some parts fail, so whatever was made is
  // released later; the code becomes XNONE only when all four are present.
  if (cd) {
    osk_set_metamethod(c, MM::GETINDEX, directory_getindex);
    data->directory_class = c->id;
    // The module's export table holds the functions too; the class keeps
    // its own references for its members.
    cd->read = osk_export_cfunction_unique(m, 1, "read", 1, 1, 0, dir_read);
    cd->close = osk_export_cfunction_unique(m, 0, "close", 1, 0, 0, dir_close);
    if (cd->read) osk_object_retain(cd->read);
    if (cd->close) osk_object_retain(cd->close);
    cd->read_name = osk_string_new(vm, "read");
    cd->close_name = osk_string_new(vm, "close");
    osk_set_classdata(c, cd);
    osk_set_unregister(c, directory_unregister);
    if (cd->read && cd->close && cd->read_name && cd->close_name) code = XNONE;
  }
  osk_release(m);
  return code;
}
