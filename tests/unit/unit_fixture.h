// Shared scaffolding of the runtime unit tests: one fresh runtime per test,
// values that release themselves, and helpers to read the message log and
// standard error.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "osk.h"
#include "state.h"

// Owns one value: releases it when it goes out of scope.
struct Owned {
  OSK_value v{};
  Owned() = default;
  Owned(OSK_value x) : v(x) {}  // NOLINT: takes over the value's reference
  Owned(Owned&& o) noexcept : v(o.v) {
    osk_value_moved(&v);
    o.v = osk_nil();
  }
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      osk_value_release(&v);
      v = o.v;
      osk_value_moved(&v);
      o.v = osk_nil();
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { osk_value_release(&v); }

  OSK_value* p() { return &v; }
  OSK_object* obj() const { return v.object; }
  template <class T>
  T* as() const {
    return static_cast<T*>(v.object);
  }
};

// Runs f with standard error captured and answers what it wrote.
inline std::string stderr_of(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

class OskTest : public ::testing::Test {
 protected:
  OSK_vm* vm = nullptr;
  OSK_state* S = nullptr;

  void SetUp() override {
    vm = osk_state_open(0, nullptr);
    ASSERT_NE(vm, nullptr);
    S = vm->state;
  }

  // A test that leaves a reference behind shows up as the leak warning.
  void TearDown() override {
    if (!vm) return;
    std::string err = stderr_of([&] { osk_state_close(vm); });
    EXPECT_EQ(err, "");
  }

  OSK_value str(const char* text) { return osk_strval(osk_string_new(vm, text)); }
  OSK_value str(const std::string& text) {
    return osk_strval(osk_string_new_len(vm, text.data(), static_cast<int>(text.size())));
  }
  OSK_value dstr(const std::string& text) {
    return osk_objref(osk_dstring_new(vm, text.data(), static_cast<int>(text.size())));
  }

  // Constructs an object of a class from init values; the code goes to *code.
  OSK_value make(int classid, std::vector<OSK_value> init = {}, int* code = nullptr) {
    OSK_value r{};
    int c = osk_construct(vm, classid, init.data(), static_cast<int>(init.size()), &r);
    if (code) *code = c;
    else EXPECT_EQ(c, XNONE) << "constructing class " << classid;
    return r;
  }

  // Calls a metamethod of the object a value refers to.
  static int mm(const Owned& self, int slot, OSK_value* a, OSK_value* b) { return osk_mm(self.obj(), slot, a, b); }

  // The bytes of a string or dstring value.
  static std::string text(const OSK_value& v) {
    if (v.type != OSK_TOBJREF && v.type != OSK_TWEAKREF) return "<not an object>";
    if (v.object->classid == CSTRING) {
      auto* s = static_cast<OSK_string*>(v.object);
      return std::string(s->data, static_cast<size_t>(s->length));
    }
    if (v.object->classid == CDSTRING) {
      auto* d = static_cast<OSK_dstring*>(v.object);
      return std::string(d->buffer, static_cast<size_t>(d->length));
    }
    return "<not a text>";
  }

  // The message log as (type, text) pairs.
  std::vector<std::pair<int, std::string>> messages() const {
    std::vector<std::pair<int, std::string>> out;
    for (OSK_message* m = S->log_head; m; m = m->next) out.emplace_back(m->type, std::string(m->text, m->length));
    return out;
  }
  bool logged(int type, const std::string& text) const {
    for (auto& [t, m] : messages()) {
      if (t == type && m.find(text) != std::string::npos) return true;
    }
    return false;
  }
};
