// The receive queue and the connection table.
#include <gtest/gtest.h>

#include <string>

#include "net/Fifo.h"
#include "net/SocketList.h"

using namespace tallimo::net;

namespace {

void Put(TFifo& q, const std::string& bytes) {
  q.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Sizes the buffer for n bytes, then shrinks it to the count Read returned.
std::string Take(TFifo& q, int32_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  out.resize(static_cast<size_t>(q.Read(out.data(), n)));
  return out;
}

TEST(FifoTest, EmptyQueueHasNoLine) {
  TFifo q;
  // An empty queue gives 0, while a non-empty queue without the byte gives -1, as the next test
  // shows.
  EXPECT_EQ(q.IndexOfByte(10), 0);
  EXPECT_EQ(q.Available(), 0);
}

// The index counts the bytes through the searched byte, so the LF at position 3 of "AB\r\n" gives
// 4, and Peek leaves all 4 bytes queued.
TEST(FifoTest, IndexOfByteCountsUpToAndIncludingTheByte) {
  TFifo q;
  Put(q, "AB");
  EXPECT_EQ(q.IndexOfByte(10), -1);
  Put(q, "\r\n");
  EXPECT_EQ(q.IndexOfByte(10), 4);
  char two[2];
  EXPECT_EQ(q.Peek(two, 2), 2);
  EXPECT_EQ(std::string(two, 2), "AB");
  EXPECT_EQ(q.Available(), 4);
}

// Once the queue is empty, both positions return to 0 and the buffer is freed.
TEST(FifoTest, ReadingTheLastByteReleasesTheBuffer) {
  TFifo q;
  Put(q, "xyz");
  EXPECT_EQ(Take(q, 2), "xy");
  EXPECT_EQ(Take(q, 1), "z");
  EXPECT_EQ(q.ReadPosForTest(), 0);
  EXPECT_EQ(q.WritePosForTest(), 0);
  EXPECT_EQ(q.CapacityForTest(), 0u);
}

// After 1025 bytes are read, the 75 left move to the front (read 0, write 75); after exactly 1024,
// nothing moves and the positions stay at 1024 and 1100.
TEST(FifoTest, CompactsOnlyAfterMoreThan1024ConsumedBytes) {
  const std::string data = std::string(1024, 'a') + "b" + std::string(75, 'c');
  {
    TFifo q;
    Put(q, data);
    Take(q, 1025);
    EXPECT_EQ(q.ReadPosForTest(), 0);
    EXPECT_EQ(q.WritePosForTest(), 75);
    EXPECT_EQ(Take(q, 75), std::string(75, 'c'));
  }
  {
    TFifo q;
    Put(q, data);
    Take(q, 1024);
    EXPECT_EQ(q.ReadPosForTest(), 1024);
    EXPECT_EQ(q.WritePosForTest(), 1100);
    EXPECT_EQ(Take(q, 76), "b" + std::string(75, 'c'));
  }
}

// After 2000 bytes are read, "XY" moves to the front, and "Z\n" appended after it makes the LF the
// fourth byte.
TEST(FifoTest, WriteAfterCompactionKeepsOrder) {
  TFifo q;
  Put(q, std::string(2000, 'a') + "XY");
  Take(q, 2000);
  Put(q, "Z\n");
  EXPECT_EQ(q.IndexOfByte(10), 4);
  EXPECT_EQ(Take(q, 4), "XYZ\n");
}

TEST(FifoTest, ReadNeverReturnsMoreThanAvailable) {
  TFifo q;
  Put(q, std::string(1500, 'a'));
  Take(q, 1100);  // compacts; the kept buffer is larger than what is queued
  std::string out(1000, '\0');
  // Of 1500 bytes, 1100 were read, so 400 remain, and a larger request returns only those.
  EXPECT_EQ(q.Read(out.data(), 1000), 400);
}

// Once all kSlots slots are in use, the next allocation throws and the count stays unchanged,
// while a freed slot that still held a partial frame is handed out again empty under its new
// handle.
TEST(SocketListTest, TwoHundredSlotsThenOutOfMemory) {
  TSocketList list;
  TSocketFifo* slot57 = nullptr;
  for (int h = 1; h <= TSocketList::kSlots; ++h) {
    TSocketFifo& slot = list.Allocate(h);
    if (h == 57) slot57 = &slot;
  }
  try {
    list.Allocate(999);
    FAIL() << "the 201st allocation must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Out of memory when allocating sockets");
  }
  EXPECT_EQ(list.InUseCount(), TSocketList::kSlots);
  ASSERT_NE(slot57, nullptr);
  Put(*slot57, "PARTIAL");  // a partial frame left behind
  list.Deallocate(57);
  EXPECT_FALSE(slot57->InUse);
  EXPECT_EQ(list.InUseCount(), TSocketList::kSlots - 1);
  TSocketFifo& reused = list.Allocate(1000);
  EXPECT_EQ(&reused, slot57);
  EXPECT_EQ(reused.Available(), 0);
  EXPECT_TRUE(reused.InUse);
  EXPECT_EQ(reused.Handle, 1000);
}

// An unknown handle throws and leaves the count at 0.
TEST(SocketListTest, DeallocatingAnUnknownHandleFails) {
  TSocketList list;
  try {
    list.Deallocate(5);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Trying to deallocate a socket that does not exist.");
  }
  EXPECT_EQ(list.InUseCount(), 0);
}

// Each slot has its own Lines and Reply, and its Parser and Timer are already set on allocation.
TEST(SocketListTest, SlotsOwnTheirRequestObjects) {
  TSocketList list;
  TSocketFifo& a = list.Allocate(1);
  TSocketFifo& b = list.Allocate(2);
  EXPECT_NE(a.Rx.Lines, b.Rx.Lines);
  EXPECT_NE(a.Rx.Reply, b.Rx.Reply);
  EXPECT_NE(a.Rx.Parser, nullptr);
  EXPECT_NE(a.Rx.Timer, nullptr);
}

}  // namespace
