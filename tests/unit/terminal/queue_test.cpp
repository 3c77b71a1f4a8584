// The output queue's two full-queue rules and the raw output window.
#include <gtest/gtest.h>

#include <algorithm>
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

// Gives pops a two-second deadline, long enough never to expire when data is expected.
std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + 2s; }

// With no consumer attached, all six pushes succeed. Capacity 4 means "0" and "1" are dropped and
// counted.
TEST(OutputQueue, WithoutConsumerTheOldestChunkIsDropped) {
  OutputQueue q(4);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(q.push(std::to_string(i)));
  EXPECT_EQ(q.size(), 4u);
  EXPECT_EQ(q.dropped(), 2u);
  std::vector<std::string> all;
  ASSERT_EQ(q.popAll(soon(), &all), OutputQueue::Status::Item);
  EXPECT_EQ(all, (std::vector<std::string>{"2", "3", "4", "5"}));
}

// With a consumer attached, the producer stops after four pushes and waits for room. Every item
// arrives in order and none are dropped.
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

// The three ways to release a waiting producer are detaching, stopBlocking and close. The first
// two let "c" through by dropping one chunk. After close, push returns false.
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

// An empty queue times out at the deadline. After close, queued items are still delivered first,
// and only then is Closed reported.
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
  // The given chunks go in front of "c" in their own order.
  q.unshift({"a", "b"});
  std::vector<std::string> all;
  ASSERT_EQ(q.popAll(soon(), &all), OutputQueue::Status::Item);
  EXPECT_EQ(all, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(OutputQueue, ChunksGivenBackAreReusedOnlyWhileAConsumerIsAttached) {
  OutputQueue q(8);
  const std::string big(1024, 'x');
  std::vector<std::string> got;

  // No consumer: nothing is kept.
  q.pushBytes(big);
  ASSERT_EQ(q.popAll(soon(), &got), OutputQueue::Status::Item);
  // Without a consumer, recycle empties the vector and keeps no storage.
  q.recycle(&got);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(q.spareChunks(), 0u);

  q.attachConsumer();
  for (int i = 0; i < 3; ++i) q.pushBytes(big);
  ASSERT_EQ(q.popAll(soon(), &got), OutputQueue::Status::Item);
  std::vector<const char*> storage;
  for (const auto& c : got) storage.push_back(c.data());
  // Kept are the three 1024-byte chunks, while "tiny" is discarded.
  got.push_back("tiny");  // too small to be worth keeping
  q.recycle(&got);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(q.spareChunks(), 3u);

  // The next chunks land in the storage given back, with their own bytes.
  q.pushBytes("abc");
  q.pushBytes(std::string(1000, 'y'));
  q.push("pushed as is");
  // pushBytes copies into the spare buffers, so the 3 spares minus the 2 used leave 1. push stores
  // its own string and uses no spare.
  ASSERT_EQ(q.popAll(soon(), &got), OutputQueue::Status::Item);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "abc");
  EXPECT_EQ(got[1], std::string(1000, 'y'));
  EXPECT_EQ(got[2], "pushed as is");
  EXPECT_NE(std::find(storage.begin(), storage.end(), got[0].data()), storage.end());
  EXPECT_NE(std::find(storage.begin(), storage.end(), got[1].data()), storage.end());
  EXPECT_EQ(q.spareChunks(), 1u);

  // At most the capacity is kept; detaching frees the rest.
  std::vector<std::string> many(20, big);
  q.recycle(&many);
  // The spare count is capped at the queue capacity, 8.
  EXPECT_EQ(q.spareChunks(), 8u);
  q.detachConsumer();
  EXPECT_EQ(q.spareChunks(), 0u);
  EXPECT_EQ(q.dropped(), 0u);
}

// Capacity 2 with no consumer: "a" is dropped for "c". With a consumer attached, "d" waits, and
// that wait is counted once by waitsForRoom.
TEST(OutputQueue, PushBytesFollowsBothFullQueueRules) {
  OutputQueue q(2);
  for (const char* c : {"a", "b", "c"}) EXPECT_TRUE(q.pushBytes(c));
  EXPECT_EQ(q.dropped(), 1u);
  q.attachConsumer();
  std::atomic<bool> done{false};
  std::thread producer([&] {
    q.pushBytes("d");
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());  // waits for room while a consumer is attached
  std::vector<std::string> got;
  ASSERT_EQ(q.popAll(soon(), &got), OutputQueue::Status::Item);
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 2s));
  producer.join();
  ASSERT_EQ(q.popAll(soon(), &got), OutputQueue::Status::Item);
  EXPECT_EQ(got, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(q.waitsForRoom().first, 1u);
  q.close();
  EXPECT_FALSE(q.pushBytes("e"));
  q.detachConsumer();
}

TEST(RawWindow, CountsMarkersAcrossAppendsAndWhenTheyLeaveTheWindow) {
  rawWindow w(64);
  // A marker split over three appends, its digits over two.
  w.append("out\r\n__TAVRO_PRO");
  // "MPT__1" is not counted yet because more digits may follow. "2__~$ " completes a marker with
  // code 12.
  w.append("MPT__1");
  EXPECT_EQ(w.markersSeen(), 0);  // digits may go on
  w.append("2__~$ ");
  EXPECT_EQ(w.markersSeen(), 1);
  // A marker without digits does not count.
  w.append("__TAVRO_PROMPT____x$ ");
  EXPECT_EQ(w.markersSeen(), 1);
  // The text so far is 49 bytes, under the 64-byte cap, so trim removes nothing.
  w.trim();
  EXPECT_EQ(w.markersDropped(), 0);
  w.append(std::string(100, 'z'));
  // Trimming to 64 bytes pushes the first marker out. It is counted as dropped and its code "12"
  // is kept.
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
  // append never trims, so trim keeps the last five bytes, "cdefg".
  EXPECT_EQ(w.text(), "abcdefg");  // the cap applies at trim
  w.trim();
  EXPECT_EQ(w.text(), "cdefg");
}

}  // namespace
}  // namespace terminal
