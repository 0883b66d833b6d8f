#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kvx_run_lock.h"
#include "kvx_testing.h"

namespace kvx {
namespace {

using testing::TempDir;

// flock belongs to the open file: a second RunLock in the same process
// competes like a second program.
TEST(RunLock, ExcludesOthersAndWaitsWhenAsked) {
  TempDir dir;
  RunLock first;
  std::string error;
  ASSERT_EQ(first.Acquire(dir.path(), false, &error), LockResult::kHeld) << error;
  EXPECT_TRUE(testing::FileExists(dir / kRunLockFile));

  RunLock second;
  EXPECT_EQ(second.Acquire(dir.path(), false, &error), LockResult::kBusy);
  EXPECT_NE(error.find("daily run"), std::string::npos) << error;

  std::atomic<bool> waited{false}, got{false};
  std::thread t([&] {
    std::string e;
    if (second.Acquire(dir.path(), true, &e, [&] { waited = true; }) == LockResult::kHeld) got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got);
  first.Release();
  t.join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(got);
}

TEST(EditLocks, BusyWhileTheDailyRunOrAnotherEditorHoldsALock) {
  TempDir dir;
  std::string error;
  {
    RunLock batch;
    ASSERT_EQ(batch.Acquire(dir.path(), false, &error), LockResult::kHeld);
    EditLocks edit;
    EXPECT_EQ(edit.Acquire(dir.path(), false, &error), LockResult::kBusy);
    EXPECT_NE(error.find("kvx_com"), std::string::npos) << error;
  }
  {
    RunningFlag other;  // an interactive program without the run lock
    ASSERT_TRUE(other.Acquire(dir.path(), false, &error));
    EditLocks edit;
    EXPECT_EQ(edit.Acquire(dir.path(), false, &error), LockResult::kBusy);
    EXPECT_NE(error.find("editing"), std::string::npos) << error;
    // The run lock was given back: the daily run is not kept waiting.
    RunLock batch;
    EXPECT_EQ(batch.Acquire(dir.path(), false, &error), LockResult::kHeld);
  }
  EditLocks edit;
  ASSERT_EQ(edit.Acquire(dir.path(), false, &error), LockResult::kHeld) << error;
  EXPECT_TRUE(edit.held());
  RunLock batch;
  EXPECT_EQ(batch.Acquire(dir.path(), false, &error), LockResult::kBusy);
  EXPECT_EQ(edit.Acquire(dir / "missing", false, &error), LockResult::kFailed);
}

}  // namespace
}  // namespace kvx
