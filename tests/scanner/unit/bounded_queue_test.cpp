// The hand-off between the walker and the workers: the walker never runs more than the capacity
// ahead, finish() lets the workers drain what is queued, close() frees a walker blocked on a full
// queue and drops the rest.
#include "scanner/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
          for (int i = 0; i < 1000; ++i) {
            if (!queue.push(i)) return;
            ++pushed;
          }
        }) {}
  std::atomic<int> pushed{0};
  std::thread thread;
};

// Waits, up to a generous limit, until `pushed` reaches `count`.
void wait_for(const std::atomic<int>& pushed, int count) {
  for (int i = 0; i < 2000 && pushed.load() < count; ++i) std::this_thread::sleep_for(1ms);
}

TEST(BoundedQueue, TheProducerWaitsAtCapacityAndEachPopLetsOneMoreIn) {
  BoundedQueue<int> queue(capacity);
  Producer producer(queue);
  wait_for(producer.pushed, capacity);
  for (int popped = 0; popped < 3; ++popped) {
    // Time for an unbounded queue to run ahead; a bounded one holds the producer here.
    std::this_thread::sleep_for(20ms);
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
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c)
      consumers.emplace_back([&] {
        EXPECT_EQ(queue.pop(), std::nullopt);
        ++ended;
      });
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ended.load(), 0);  // nothing came yet: they wait
    close ? queue.close() : queue.finish();
    for (auto& c : consumers) c.join();
    EXPECT_EQ(ended.load(), 3);
  }
}

}  // namespace
}  // namespace vexatron
