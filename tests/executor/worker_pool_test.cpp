// The worker pool on its own: tasks that submit further tasks, workers that
// went to sleep being woken for late work, and the two ways of ending a pool.

#include "executor/worker_pool.h"
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {
namespace {

using executor::NodeTask;
using executor::WorkerPool;
using namespace std::chrono_literals;

// Task n > 0 submits tasks n - 1 twice, so task n stands for 2^(n+1) - 1
// tasks in all, submitted from the workers while others run.
struct TreeCase {
  std::size_t workers;
  std::int32_t depth;
};

class PoolTree : public ::testing::TestWithParam<TreeCase> {};

// A thread's first task is cold when it was submitted, and no other task is:
// the scheduler reads it to tell a cold run from a node's usual time. The
// constructor's task (the root) never is, as every pool's threads start on
// such tasks.
TEST_P(PoolTree, FinishWaitsForEveryTaskThatTasksSubmit) {
  const TreeCase c = GetParam();
  std::atomic<int> ran{0};
  struct Run {
    std::int32_t node;
    bool cold;
  };
  std::mutex runs_lock;
  std::map<std::thread::id, std::vector<Run>> runs;
  WorkerPool pool(c.workers,
                  [&](WorkerPool& self, NodeTask task, bool cold) {
                    ran.fetch_add(1);
                    {
                      std::lock_guard lock(runs_lock);
                      runs[std::this_thread::get_id()].push_back({task.node, cold});
                    }
                    if (task.node == 0) return;
                    self.submit(NodeTask{.node = task.node - 1});
                    self.submit(NodeTask{.node = task.node - 1});
                  },
                  {NodeTask{.node = c.depth}});
  pool.finish();
  EXPECT_EQ(ran.load(), (1 << (c.depth + 1)) - 1);
  for (const auto& [thread, on_thread] : runs) {
    ASSERT_FALSE(on_thread.empty());
    const bool root_first = on_thread.front().node == c.depth;
    EXPECT_EQ(on_thread.front().cold, !root_first);
    for (std::size_t i = 1; i < on_thread.size(); ++i) EXPECT_FALSE(on_thread[i].cold);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PoolTree,
                         ::testing::Values(TreeCase{1, 0}, TreeCase{1, 8}, TreeCase{2, 10},
                                           TreeCase{4, 10}, TreeCase{8, 6}),
                         [](const ::testing::TestParamInfo<TreeCase>& info) {
                           return std::to_string(info.param.workers) + "Workers_Depth" +
                                  std::to_string(info.param.depth);
                         });

// Waits until `count` tasks are inside it at once (or a generous deadline,
// so that a fault fails the test instead of hanging it).
class Rendezvous {
 public:
  explicit Rendezvous(int count) : count_(count) {}
  bool arrive_and_wait() {
    std::unique_lock lock(lock_);
    if (++arrived_ == count_) changed_.notify_all();
    return changed_.wait_for(lock, 10s, [this] { return arrived_ >= count_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int count_;
  int arrived_ = 0;
};

TEST(WorkerPool, WorkerAsleepIsWokenForWorkSubmittedLater) {
  // The first task outlasts the idle workers' spinning, so they are asleep
  // when it submits two tasks that can only both finish side by side.
  Rendezvous together(2);
  std::atomic<int> met{0};
  std::mutex ids_lock;
  std::set<std::thread::id> ids;
  WorkerPool pool(2, [&](WorkerPool& self, NodeTask task, bool) {
    if (task.node == 0) {
      std::this_thread::sleep_for(20ms);
      self.submit(NodeTask{.node = 1});
      self.submit(NodeTask{.node = 1});
      return;
    }
    {
      std::lock_guard lock(ids_lock);
      ids.insert(std::this_thread::get_id());
    }
    if (together.arrive_and_wait()) met.fetch_add(1);
  });
  pool.submit(NodeTask{.node = 0});
  pool.finish();
  EXPECT_EQ(met.load(), 2);
  EXPECT_EQ(ids.size(), 2u);
}

TEST(WorkerPool, StartedLazilyStartsAThreadForWorkNoThreadIsFreeFor) {
  // One thread at first; the first task submits two that can only finish
  // side by side, so a second thread must be started for one of them.
  Rendezvous together(2);
  std::atomic<int> met{0};
  std::vector<platform::ThreadStack> stacks;
  WorkerPool pool(
      2,
      [&](WorkerPool& self, NodeTask task, bool) {
        if (task.node == 0) {
          self.submit(NodeTask{.node = 1});
          self.submit(NodeTask{.node = 1});
          return;
        }
        if (together.arrive_and_wait()) met.fetch_add(1);
      },
      {NodeTask{.node = 0}}, &stacks);
  pool.finish();
  EXPECT_EQ(met.load(), 2);
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(stacks.size(), 2u);  // kept by the caller for the next pool
}

TEST(WorkerPool, StartsAThreadPerFirstTaskOrAsManyAsAskedForAtOnce) {
  struct Case {
    std::size_t workers;
    int first_tasks;
    std::size_t start_now;
    std::size_t started;
  };
  for (const Case c : {Case{3, 0, 0, 1}, Case{3, 1, 0, 1}, Case{3, 2, 0, 2}, Case{3, 1, 3, 3},
                       Case{2, 1, 5, 2}, Case{4, 3, 2, 3}, Case{1, 0, 4, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.workers << " workers, " << c.first_tasks
                                      << " first tasks, " << c.start_now << " at once");
    std::atomic<int> ran{0};
    const std::vector<NodeTask> first(static_cast<std::size_t>(c.first_tasks), NodeTask{.node = 0});
    WorkerPool pool(
        c.workers, [&](WorkerPool&, NodeTask, bool) { ran.fetch_add(1); }, first, nullptr,
        c.start_now);
    EXPECT_EQ(pool.size(), c.started);  // before any further task is submitted
    pool.finish();
    EXPECT_EQ(ran.load(), c.first_tasks);
  }
}

TEST(WorkerPool, EndsWithoutAnyTask) {
  for (std::size_t workers : {1u, 3u}) {
    WorkerPool finished(workers, [](WorkerPool&, NodeTask, bool) {});
    finished.finish();
    WorkerPool shut(workers, [](WorkerPool&, NodeTask, bool) {});
    std::this_thread::sleep_for(1ms);  // some workers spinning, some maybe asleep
    shut.shutdown();
  }
}

TEST(WorkerPool, ShutdownDrainsTheQueue) {
  std::atomic<int> ran{0};
  WorkerPool pool(2, [&](WorkerPool&, NodeTask, bool) { ran.fetch_add(1); });
  for (int i = 0; i < 100; ++i) pool.submit(NodeTask{.node = i});
  pool.shutdown();
  EXPECT_EQ(ran.load(), 100);
}

TEST(WorkerPool, IdleBetweenRoundsOfWork) {
  std::atomic<int> ran{0};
  WorkerPool pool(2, [&](WorkerPool&, NodeTask, bool) { ran.fetch_add(1); });
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < 10; ++i) pool.submit(NodeTask{.node = i});
    pool.wait_idle();
    EXPECT_EQ(ran.load(), 10 * round);
    std::this_thread::sleep_for(1ms);  // the workers fall asleep between rounds
  }
  pool.finish();
  pool.shutdown();  // after finish: nothing left to do
  EXPECT_EQ(ran.load(), 30);
}

}  // namespace
}  // namespace qv::test
