// The output queue's two full-queue rules and the raw output window.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "terminal/output_queue.h"
#include "terminal/raw_window.h"
#include "test_support.h"

namespace terminal {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + 2s; }

TEST(OutputQueue, WithoutConsumerTheOldestChunkIsDropped) {
  OutputQueue q(4);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(q.push(std::to_string(i)));
  EXPECT_EQ(q.size(), 4u);
  EXPECT_EQ(q.dropped(), 2u);
  std::vector<std::string> all;
  ASSERT_EQ(q.popAll(soon(), &all), OutputQueue::Status::Item);
  EXPECT_EQ(all, (std::vector<std::string>{"2", "3", "4", "5"}));
}

TEST(OutputQueue, WithConsumerTheProducerWaitsAndNothingIsLost) {
  OutputQueue q(4);
  q.attachConsumer();
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (int i = 0; i < 10; ++i) {
      q.push(std::to_string(i));
      ++pushed;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return pushed.load() == 4; }, 2s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pushed.load(), 4);  // waiting for room, not dropping
  std::vector<std::string> got;
  while (got.size() < 10) {
    ASSERT_EQ(q.popAll(soon(), &got), OutputQueue::Status::Item);
  }
  producer.join();
  EXPECT_EQ(q.dropped(), 0u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], std::to_string(i));
  q.detachConsumer();
}

TEST(OutputQueue, DetachStopBlockingAndCloseReleaseAWaitingProducer) {
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    OutputQueue q(2);
    q.attachConsumer();
    q.push("a");
    q.push("b");
    std::atomic<bool> done{false};
    std::thread producer([&] {
      q.push("c");
      done = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done.load());
    if (how == 0) q.detachConsumer();
    if (how == 1) q.stopBlocking();
    if (how == 2) q.close();
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 2s));
    producer.join();
    if (how < 2) {
      EXPECT_EQ(q.dropped(), 1u);
    } else {
      EXPECT_FALSE(q.push("d"));
    }
  }
}

TEST(OutputQueue, PopTimesOutThenReportsCloseAfterDraining) {
  OutputQueue q;
  std::string s;
  EXPECT_EQ(q.popOne(std::chrono::steady_clock::now() + 20ms, &s), OutputQueue::Status::Timeout);
  q.push("x");
  q.close();
  ASSERT_EQ(q.popOne(soon(), &s), OutputQueue::Status::Item);
  EXPECT_EQ(s, "x");
  EXPECT_EQ(q.popOne(soon(), &s), OutputQueue::Status::Closed);
}

TEST(OutputQueue, UnshiftPutsChunksBackInFront) {
  OutputQueue q;
  q.push("c");
  q.unshift({"a", "b"});
  std::vector<std::string> all;
  ASSERT_EQ(q.popAll(soon(), &all), OutputQueue::Status::Item);
  EXPECT_EQ(all, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(RawWindow, CountsMarkersAcrossAppendsAndWhenTheyLeaveTheWindow) {
  rawWindow w(64);
  // A marker split over three appends, its digits over two.
  w.append("out\r\n__TAVRO_PRO");
  w.append("MPT__1");
  EXPECT_EQ(w.markersSeen(), 0);  // digits may go on
  w.append("2__~$ ");
  EXPECT_EQ(w.markersSeen(), 1);
  // A marker without digits does not count.
  w.append("__TAVRO_PROMPT____x$ ");
  EXPECT_EQ(w.markersSeen(), 1);
  w.trim();
  EXPECT_EQ(w.markersDropped(), 0);
  w.append(std::string(100, 'z'));
  w.trim();
  EXPECT_EQ(w.size(), 64u);
  EXPECT_EQ(w.markersDropped(), 1);
  EXPECT_EQ(w.droppedExitCode(), "12");
  w.append("__TAVRO_PROMPT__0__~$ ");
  EXPECT_EQ(w.markersSeen(), 2);
  EXPECT_EQ(w.markersDropped(), 1);
}

TEST(RawWindow, KeepsTheNewestBytes) {
  rawWindow w(5);
  w.append("abc");
  w.append("defg");
  EXPECT_EQ(w.text(), "abcdefg");  // the cap applies at trim
  w.trim();
  EXPECT_EQ(w.text(), "cdefg");
}

}  // namespace
}  // namespace terminal
