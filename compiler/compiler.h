// The one-pass compiler: symbol tree, compile contexts, lexer, code
// generation and the parser. The runtime reaches it through this header only.
#pragma once

#include "osk.h"
#include "symbols.h"

// Exports the symbols of a module scope into its export table.
int osk_s_add_exports(OSK_state* S, OSK_symbol* scope, OSK_object* module);

// Start-up registration of the vocabulary.
void osk_register_keywords(OSK_vm* vm);
void osk_register_operators(OSK_vm* vm);
void osk_compiler_open(OSK_state* S);   // the bottom compile context
void osk_compiler_close(OSK_state* S);  // pops every context, frees the lexer

// Called by osk_raise for each compile context counted on the recovery point.
void osk_context_pop(OSK_state* S);

// Writes the source position header of the current compile into buf
// ("In module ...", "  at line ..."); answers false when no compile runs.
bool osk_position_header(OSK_state* S, char* buf, int room);

// Compiles a loaded module (flags: 4 list symbols, 8 with code). Raises on
// failure, after printing the log.
void osk_compile_module(OSK_state* S, OSK_module* module, int flags);

// Listings
void osk_list_symbols(OSK_vm* vm, OSK_symbol* sym, int code);
const char* osk_symbol_name(OSK_vm* vm, OSK_symbol* sym);    // scratch buffer
const char* osk_symbol_dump(OSK_state* S, OSK_symbol* sym);  // scratch buffer
OSK_symbol* osk_find_symbol(OSK_vm* vm, OSK_symbol* start, const char* path);
