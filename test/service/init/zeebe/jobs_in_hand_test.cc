// The count of a job worker's jobs in hand as a plain value: each case plays a few steps of polls,
// streams, handlers and completions on a fresh count, then asks it for its decisions.
#include "service/init/zeebe/jobs_in_hand.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>

namespace ostrel::init::zeebe {
namespace {

// One row of the table: the count's settings, the steps to play and the answers expected
// afterwards. The threshold is a share of max_jobs_active, and a poll is wanted while the jobs in
// hand do not exceed it.
struct Case {
  const char* name;
  int32_t max_jobs_active;
  double threshold;
  int streams;
  std::function<void(JobsInHand&)> steps;
  int32_t in_hand;
  int32_t poll_asks;  // 0: no poll wanted
  // The index of the waiting stream that may read next, or nullopt when no stream waits or no slot
  // is free for one.
  std::optional<int> stream_reads;
  bool backlog;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A poll that brings jobs of what it asked for and ends.
void Poll(JobsInHand& count, int32_t brought) {
  // The poll takes its slots at the start, so the jobs brought must not exceed what it asked for.
  // The end gives back the slots left unfilled: with 32 slots and 10 jobs brought, 10 are in hand
  // and 22 are free again.
  count.StartPoll();
  count.PollBrought(brought);
  count.PollEnded();
}

// Jobs handled whose completions are sent and not yet answered.
void HandledAwaitingAnswers(JobsInHand& count, int jobs) {
  for (int i = 0; i < jobs; ++i) {
    // Sent comes before handled, so the job goes over to waiting for its answer without leaving
    // the count in between. Four jobs treated this way still count as 4 in hand.
    count.CompletionSent();
    count.JobHandled();
  }
}

// The values after the steps are, in order, the jobs in hand, what a poll asks for, the stream
// that may read and whether there is a backlog. So "10, 22, std::nullopt, false" means 10 in hand
// and a poll for the other 22 of 32.
const Case kCases[] = {
    {"AFreshWorkerPollsForEverySlot", 32, 0.3, 0, [](JobsInHand&) {}, 0, 32, std::nullopt, false},
    {"NoSecondPollWhileOneIsUnderWay", 32, 0.3, 0, [](JobsInHand& c) { c.StartPoll(); }, 0, 0,
     std::nullopt, false},
    // 0.3 of 32 is 9.6: the threshold rounds to 10.
    {"AtTheThresholdAPollAsksForTheRest", 32, 0.3, 0, [](JobsInHand& c) { Poll(c, 10); }, 10, 22,
     std::nullopt, false},
    {"AboveTheThresholdNoPoll", 32, 0.3, 0, [](JobsInHand& c) { Poll(c, 11); }, 11, 0, std::nullopt,
     false},
    {"AHandledJobBringsTheCountToTheThreshold", 32, 0.3, 0,
     [](JobsInHand& c) {
       Poll(c, 11);
       c.JobHandled();
     },
     10, 22, std::nullopt, false},
    {"CompletionsUnansweredStayInHand", 10, 0.3, 0,
     [](JobsInHand& c) {
       // The threshold is 3 of 10. Four unanswered completions are above it, so no poll is wanted
       // although no handler is busy.
       Poll(c, 4);
       HandledAwaitingAnswers(c, 4);
     },
     4, 0, std::nullopt, false},
    {"AnAnsweredCompletionFreesItsSlot", 10, 0.3, 0,
     [](JobsInHand& c) {
       Poll(c, 4);
       HandledAwaitingAnswers(c, 4);
       // One answer brings the count from 4 to 3, which is at the threshold, so a poll asks for
       // the remaining 7.
       c.CompletionAnswered();
     },
     3, 7, std::nullopt, false},
    {"ThresholdZeroPollsOnlyWithEmptyHands", 4, 0.0, 0, [](JobsInHand& c) { Poll(c, 1); }, 1, 0,
     std::nullopt, false},
    {"ThresholdAboveOneIsAllSlots", 4, 7.0, 0, [](JobsInHand& c) { Poll(c, 3); }, 3, 1,
     std::nullopt, false},
    {"APollThatGotAllItAskedForLeavesABacklog", 4, 1.0, 0, [](JobsInHand& c) { Poll(c, 4); }, 4, 0,
     std::nullopt, true},
    {"APollThatGotLessLeavesNone", 4, 1.0, 0, [](JobsInHand& c) { Poll(c, 3); }, 3, 1, std::nullopt,
     false},
    {"TheNextPollClearsTheBacklog", 4, 1.0, 0,
     [](JobsInHand& c) {
       Poll(c, 4);
       for (int i = 0; i < 4; ++i) c.JobHandled();
       // The full poll set the backlog and four handled jobs emptied the hands. The new poll
       // clears the mark and takes all four slots, hence no further poll is wanted.
       c.StartPoll();
     },
     0, 0, std::nullopt, false},
    {"APollLeavesAStreamsReservedSlot", 4, 1.0, 1, [](JobsInHand& c) { c.ReserveForStream(0); }, 0,
     3, std::nullopt, false},
    {"AFilledStreamSlotIsInHand", 4, 1.0, 1,
     [](JobsInHand& c) {
       c.ReserveForStream(0);
       // A reserved slot is not yet in hand; filling it makes it so. A poll may ask for 3 of the 4
       // slots in both states.
       c.StreamFilled(0);
     },
     1, 3, std::nullopt, false},
    {"AReleasedStreamSlotIsFree", 4, 1.0, 1,
     [](JobsInHand& c) {
       c.ReserveForStream(0);
       c.StreamReleased(0);
     },
     0, 4, std::nullopt, false},
    {"AStreamWithoutASlotWaitsAndLeavesABacklog", 2, 1.0, 1,
     [](JobsInHand& c) {
       Poll(c, 1);
       // The second poll takes the one slot left and is not ended. Its job fills the last slot, so
       // the stream finds none and has to wait.
       c.StartPoll();
       c.PollBrought(1);
       c.ReserveForStream(0);
     },
     2, 0, std::nullopt, true},
    {"APollLeavesTheSlotAWaitingStreamNeeds", 3, 1.0, 1,
     [](JobsInHand& c) {
       Poll(c, 3);
       c.ReserveForStream(0);
       // Two jobs handled leave 1 in hand and 2 slots free. One is kept for the waiting stream, so
       // the poll asks for 1 and not 2.
       c.JobHandled();
       c.JobHandled();
     },
     1, 1, 0, true},
    {"AFreedSlotLetsTheWaitingStreamRead", 2, 1.0, 1,
     [](JobsInHand& c) {
       Poll(c, 2);
       c.ReserveForStream(0);
       c.JobHandled();
     },
     1, 0, 0, true},
    {"AReservedSlotIsNotGivenTwice", 2, 1.0, 1,
     [](JobsInHand& c) {
       Poll(c, 2);
       c.ReserveForStream(0);
       c.JobHandled();
       // Asking already gives the slot to the stream. The test's own question afterwards must
       // therefore get nullopt, and a poll gets nothing, although just 1 of 2 slots is in hand.
       c.StreamToRead();
     },
     1, 0, std::nullopt, true},
    {"WaitingStreamsReadInTheirOrder", 3, 1.0, 2,
     [](JobsInHand& c) {
       Poll(c, 3);
       // Stream 1 starts to wait before stream 0, yet the freed slot goes to stream 0: the index
       // decides, not the time of asking.
       c.ReserveForStream(1);
       c.ReserveForStream(0);
       c.JobHandled();
     },
     2, 0, 0, true},
    {"TheSecondWaitingStreamReadsNext", 3, 1.0, 2,
     [](JobsInHand& c) {
       Poll(c, 3);
       c.ReserveForStream(1);
       c.ReserveForStream(0);
       c.JobHandled();
       // This hands the first freed slot to stream 0, so the slot freed next goes to stream 1. A
       // poll gets neither.
       c.StreamToRead();
       c.JobHandled();
     },
     1, 0, 1, true},
    {"APollUnderWayHoldsItsSlotsFromStreams", 2, 1.0, 1,
     [](JobsInHand& c) {
       // The poll holds both slots, so the stream must wait. It brings 1 job of 2, and its end
       // frees the other slot for the stream. The backlog here comes from the waiting stream, as
       // the poll got less than it asked for.
       c.StartPoll();
       c.ReserveForStream(0);
       c.PollBrought(1);
       c.PollEnded();
     },
     1, 0, 0, true},
};

class JobsInHandTest : public ::testing::TestWithParam<Case> {};

// Questions that change the count are put to copies, so the answer to one cannot disturb the next.
TEST_P(JobsInHandTest, Decides) {
  const Case& c = GetParam();
  JobsInHand count(c.max_jobs_active, c.threshold, c.streams);
  c.steps(count);
  EXPECT_EQ(count.InHand(), c.in_hand);
  EXPECT_EQ(count.Backlog(), c.backlog);
  EXPECT_EQ(count.PollWanted(), c.poll_asks > 0);
  if (count.PollWanted()) {
    // StartPoll takes slots, hence the copy. With that poll under way a second one must not be
    // wanted, whatever the row.
    JobsInHand polled = count;
    EXPECT_EQ(polled.StartPoll(), c.poll_asks);
    EXPECT_FALSE(polled.PollWanted());
  }
  // StreamToRead reserves the slot it reports, so it too works on a copy.
  JobsInHand freed = count;
  EXPECT_EQ(freed.StreamToRead(), c.stream_reads);
}

// The row names become parts of the test names, so they must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, JobsInHandTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JobsInHandStreams, StreamsBringTheJobsOnlyWhileOneIsOpenAndNoneWaits) {
  JobsInHand count(3, 1.0, 2);
  EXPECT_FALSE(count.StreamsBringJobs());
  count.SetStreamOpen(1, true);
  EXPECT_TRUE(count.StreamsBringJobs());
  count.SetStreamOpen(0, true);
  // Stream 1 closes while stream 0 stays open, so one open stream is enough.
  count.SetStreamOpen(1, false);
  EXPECT_TRUE(count.StreamsBringJobs());
  count.StartPoll();  // every slot
  // The poll holds all three slots, so the reservation fails and stream 0 now waits. An open
  // stream that waits brings no jobs, and polls must not rely on it.
  ASSERT_FALSE(count.ReserveForStream(0));
  EXPECT_FALSE(count.StreamsBringJobs());
  count.SetStreamOpen(0, false);
  // The slots are free again, but both streams are closed by now, so the answer stays false.
  count.PollEnded();
  EXPECT_FALSE(count.StreamsBringJobs());
}

}  // namespace
}  // namespace ostrel::init::zeebe
