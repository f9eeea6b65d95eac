/*
 * Checks that a spawned thread keeps its full name for the framework while the system gets a
 * shortened one, that the stack is at least the size asked for, and that a failed start comes back
 * as an error.
 */
#include "framework/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace {

TEST(NamedThread, OsNameTruncatedFullNameKept) {
  std::string full, os;
  std::size_t stack = 0;
  auto t = fw::spawn_named_thread("application-context-builder", 8 * 1024 * 1024, [&] {
    full = fw::current_thread_name();
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os = buf;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    // pthread_getattr_np fills in the running thread's real attributes, which must be destroyed
    // afterwards.
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t.value().name(), "application-context-builder");
  t.value().join();
  EXPECT_EQ(full, "application-context-builder");
  // Linux allows 15 bytes plus the terminator.
  EXPECT_EQ(os, "application-con");
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(fw::current_thread_name(), "");
}

TEST(NamedThread, TruncationKeepsUtf8Whole) {
  std::string os;
  // 14 ASCII bytes then a two-byte character straddling the 15-byte limit.
  auto t = fw::spawn_named_thread("abcdefghijklmn\xc3\xa9z", 0, [&] {
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os = buf;
  });
  ASSERT_TRUE(t.ok());
  t.value().join();
  EXPECT_EQ(os, "abcdefghijklmn");
}

TEST(NamedThread, ImpossibleStackFails) {
  // A stack of 2^62 bytes cannot be mapped.
  auto t = fw::spawn_named_thread("huge", static_cast<std::size_t>(1) << 62, [] {});
  EXPECT_FALSE(t.ok());
}

}  // namespace
