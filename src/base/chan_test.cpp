/*
 * Tests Signal's merging of wakes and Chan's capacity, closing and blocking sends.
 */
#include "base/chan.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/signal.h"

namespace tavmin::base {
namespace {

TEST(Signal, SecondWakeWhileQueuedIsDropped) {
  Signal s;
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.TryReceive());
  EXPECT_FALSE(s.TryReceive());
  s.Notify();
  EXPECT_TRUE(s.Wait(Context::Background()).ok());
}

TEST(Chan, BoundedNonBlockingAndClosing) {
  Chan<int> c(2);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_FALSE(c.TrySend(3)) << "full";
  EXPECT_EQ(c.TryReceive(), std::optional<int>(1));
  EXPECT_TRUE(c.TrySend(3));
  c.Close();
  EXPECT_FALSE(c.TrySend(4));
  // Closing keeps queued items: 2 and 3 still arrive in order before ErrClosed.
  EXPECT_EQ(*c.Receive(Context::Background()), 2);
  EXPECT_EQ(*c.Receive(Context::Background()), 3);
  EXPECT_TRUE(Is(c.Receive(Context::Background()).error(), ErrClosed()));
}

TEST(Chan, BlockedSendResumesWhenRoomAppearsOrContextEnds) {
  Chan<std::string> c(1);
  ASSERT_TRUE(c.TrySend("a"));
  // A placeholder that is neither success nor cancellation, read only after the join.
  Error sent = New("pending");
  // The sender may start before or after the receive below; it succeeds either way.
  std::thread sender([&] { sent = c.Send(Context::Background(), "b"); });
  EXPECT_EQ(*c.Receive(Context::Background()), "a");
  sender.join();
  EXPECT_TRUE(sent.ok());
  EXPECT_EQ(*c.Receive(Context::Background()), "b");

  ASSERT_TRUE(c.TrySend("c"));
  auto cancellable = WithCancel(Context::Background());
  const Context& ctx = cancellable.first;
  const CancelFunc& cancel = cancellable.second;
  // Nobody receives, so the channel stays full and only the cancel can end this send, whichever
  // thread gets there first.
  std::thread blocked([&] { sent = c.Send(ctx, "d"); });
  cancel();
  blocked.join();
  EXPECT_TRUE(Is(sent, Canceled()));
  // Only "c" is queued; the cancelled "d" was never added.
  EXPECT_EQ(c.Size(), 1u);
}

}  // namespace
}  // namespace tavmin::base
