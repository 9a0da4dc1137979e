// The hand-off between the walker and the workers: the walker never runs more than the capacity
// ahead, finish() lets the workers drain what is queued, close() frees a walker blocked on a full
// queue and drops the rest.
#include "scanner/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace vexatron {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t capacity = 4;

// Pushes 0, 1, 2, ... until a push fails; counts the pushes that returned true.
struct Producer {
  explicit Producer(BoundedQueue<int>& queue)
      : thread([this, &queue] {
          tid = ::gettid();
          for (int i = 0; i < 1000; ++i) {
            if (!queue.push(i)) break;
            ++pushed;
          }
          done = true;
        }) {}
  std::atomic<int> pushed{0};
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread thread;
};

// Whether thread `tid` of this process is asleep, blocked in a wait: its state in
// /proc/self/task/TID/stat is S. The threads here block only in the queue's waits.
bool asleep(pid_t tid) {
  if (tid == 0) return false;
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

// Until `done()`; a queue that never lets it happen shows as the test's time-out.
template <typename Done>
void wait_until(Done done) {
  while (!done()) std::this_thread::yield();
}

// Waits, up to a generous limit, until `pushed` reaches `count`.
void wait_for(const std::atomic<int>& pushed, int count) {
  for (int i = 0; i < 2000 && pushed.load() < count; ++i) std::this_thread::sleep_for(1ms);
}

TEST(BoundedQueue, TheProducerWaitsAtCapacityAndEachPopLetsOneMoreIn) {
  BoundedQueue<int> queue(capacity);
  Producer producer(queue);
  wait_for(producer.pushed, capacity);
  for (int popped = 0; popped < 3; ++popped) {
    // A bounded queue holds the producer asleep in its push here; an unbounded one lets it run
    // on to its end.
    wait_until([&] { return producer.done || asleep(producer.tid); });
    EXPECT_EQ(producer.pushed.load(), static_cast<int>(capacity) + popped);
    EXPECT_EQ(queue.pop(), popped);  // in order
    wait_for(producer.pushed, static_cast<int>(capacity) + popped + 1);
  }
  queue.close();  // frees the blocked producer: its push fails
  producer.thread.join();
  EXPECT_EQ(producer.pushed.load(), static_cast<int>(capacity) + 3);
  EXPECT_EQ(queue.pop(), std::nullopt);  // closed: what was queued is dropped
  EXPECT_FALSE(queue.push(7));
}

TEST(BoundedQueue, FinishHandsOutWhatIsQueuedThenEnds) {
  BoundedQueue<int> queue(capacity);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.push(i));
  queue.finish();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(queue.pop(), i);
  EXPECT_EQ(queue.pop(), std::nullopt);
}

TEST(BoundedQueue, EveryItemReachesExactlyOneOfManyConsumers) {
  BoundedQueue<int> queue(capacity);
  constexpr int items = 5000;
  std::vector<std::atomic<int>> seen(items);
  std::vector<std::thread> consumers;
  for (int c = 0; c < 4; ++c)
    consumers.emplace_back([&] {
      while (auto item = queue.pop()) ++seen[static_cast<std::size_t>(*item)];
    });
  for (int i = 0; i < items; ++i) ASSERT_TRUE(queue.push(i));
  queue.finish();
  for (auto& c : consumers) c.join();
  for (int i = 0; i < items; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)].load(), 1) << i;
}

TEST(BoundedQueue, ConsumersWaitingOnAnEmptyQueueEndOnFinishAndOnClose) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "finish");
    BoundedQueue<int> queue(capacity);
    std::atomic<int> ended{0};
    std::vector<std::atomic<pid_t>> tids(3);
    std::vector<std::thread> consumers;
    for (std::size_t c = 0; c < tids.size(); ++c)
      consumers.emplace_back([&, c] {
        tids[c] = ::gettid();
        EXPECT_EQ(queue.pop(), std::nullopt);
        ++ended;
      });
    // Each consumer either waits in its pop or, were the queue to hand out nothing, has ended.
    for (const auto& tid : tids) wait_until([&] { return ended > 0 || asleep(tid); });
    EXPECT_EQ(ended.load(), 0);  // nothing came yet: they wait
    close ? queue.close() : queue.finish();
    for (auto& c : consumers) c.join();
    EXPECT_EQ(ended.load(), 3);
  }
}

}  // namespace
}  // namespace vexatron
