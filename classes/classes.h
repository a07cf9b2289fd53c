// Helpers shared by the built-in classes.
#pragma once

#include <initializer_list>

#include "osk.h"
#include "state.h"

// Byte-wise ordering as strings and dstrings use it: shorter texts first,
// equal lengths by unsigned bytes. Answers -1, 0 or 1.
int osk_bytes_compare(const char* a, int32_t alen, const char* b, int32_t blen);
// The GETINDEX, COMPARE and EQ metamethods of strings and dstrings.
int osk_text_getindex(OSK_object* self, OSK_value* key, OSK_value* result);
int osk_text_compare(OSK_object* self, OSK_value* other, OSK_value* result);
int osk_text_eq(OSK_object* self, OSK_value* other, OSK_value* result);
// The bytes a string or dstring constructor makes of its initialisers: each
// a number from 0 up, of which the low byte is kept, then a zero. Answers
// XMEMORY or XARGUMENTS, or XNONE with the block in *out.
int osk_bytes_of_numbers(OSK_vm* vm, const OSK_value* init, int count, char** out);
// A position read from key that must lie below end: XWRONGTYPE for no
// number, XLOWINDEX below 0, XHIGHINDEX from end on.
int osk_index_check(const OSK_value* key, int64_t end, int32_t* i);
// The range test of COPY: start inside the text, count positive and inside.
int osk_range_check(int32_t start, int32_t count, int32_t length);
// The range of DELETE: n elements from the position key, one without a count.
// A position or count that is no number is XWRONGTYPE; then the start, the
// count and the end are tested in that order.
int osk_delete_range_check(const OSK_value* key, const OSK_value* count, int32_t length, int32_t* start, int32_t* n);
bool osk_text_to_boolean(const char* text, int32_t length);
// Casts of a text to real, integer, boolean, string or dstring.
int osk_text_cast(OSK_vm* vm, const char* text, int32_t length, OSK_value* result, int target);
// The ADD metamethod of class string: concatenation with a string or dstring.
int osk_string_add(OSK_object* self, OSK_value* other, OSK_value* result);
// A real as "%.12g" writes it.
int osk_format_real(char* buf, size_t room, double d);
// The text of a simple value (nil, real, integer, boolean, typeid).
int osk_simple_text(OSK_vm* vm, const OSK_value* v, char* buf, size_t room, const char** text);

// Moves n value records and repoints the weak tables of weak ones.
void osk_values_move(OSK_value* dst, OSK_value* src, int32_t n);
// Copies a value into a slot that holds a value, releasing the old one only
// after the new one holds its reference (the two may be the same object).
void osk_value_replace_general(OSK_value* slot, const OSK_value* v);
inline void osk_value_replace(OSK_value* slot, const OSK_value* v) {
  // Numbers over numbers hold no references: a plain copy does.
  if (slot->type <= OSK_TTYPEID && v->type <= OSK_TTYPEID) {
    osk_vput(slot, osk_vload(v));
    return;
  }
  osk_value_replace_general(slot, v);
}
