// The tests of fork() after threads skip where the child cannot run them.
#pragma once

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#define SKIP_UNLESS_A_FORKED_CHILD_RUNS_THREADS() \
  GTEST_SKIP() << "ThreadSanitizer starts no thread in the child of a threaded process"
#elif OZSYNC_UNDER_EMULATOR
// qemu-user itself fails an assertion in the child of a threaded process.
#define SKIP_UNLESS_A_FORKED_CHILD_RUNS_THREADS() \
  GTEST_SKIP() << "qemu-user cannot run a forked child's threads"
#else
#define SKIP_UNLESS_A_FORKED_CHILD_RUNS_THREADS() (void)0
#endif
