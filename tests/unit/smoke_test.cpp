/*
 * Checks that a runtime opens to a non-null VM and closes again.
 */
#include <gtest/gtest.h>

#include "osk.h"

TEST(State, OpensAndCloses) {
  OSK_vm* vm = osk_state_open(0, nullptr);
  ASSERT_NE(vm, nullptr);
  osk_state_close(vm);
}
