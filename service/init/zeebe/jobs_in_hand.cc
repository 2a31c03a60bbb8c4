/*
 * Keeps slot arithmetic as plain counters: a slot is promised first, to the poll or to a stream,
 * and becomes a job in hand when one arrives. The free counts are worked out anew at each
 * question, so no total can drift from its parts.
 */
#include "service/init/zeebe/jobs_in_hand.h"

#include <algorithm>
#include <cmath>

namespace ostrel::init::zeebe {

JobsInHand::JobsInHand(int32_t max_jobs_active, double poll_threshold, int streams)
    : max_jobs_active_(std::max<int32_t>(max_jobs_active, 1)),
      threshold_(static_cast<int32_t>(
          std::lround(max_jobs_active_ * std::clamp(poll_threshold, 0.0, 1.0)))),
      streams_(static_cast<size_t>(streams)) {}

int32_t JobsInHand::StartPoll() {
  const int32_t wanted = FreeForPoll();
  poll_reserved_ = wanted;
  polling_ = true;
  backlog_ = false;
  return wanted;
}

// Moves slots from promised to in hand, leaving the sum unchanged; the floor at 0 covers an answer
// with more jobs than asked for.
void JobsInHand::PollBrought(int32_t jobs) {
  active_ += jobs;
  poll_reserved_ = std::max(poll_reserved_ - jobs, 0);
}

void JobsInHand::PollEnded() {
  // A poll that got all it asked for may have left more behind.
  if (poll_reserved_ == 0) backlog_ = true;
  poll_reserved_ = 0;
  polling_ = false;
}

bool JobsInHand::AnyStreamOpen() const {
  return std::any_of(streams_.begin(), streams_.end(), [](const Stream& s) { return s.open; });
}

bool JobsInHand::ReserveForStream(int stream) {
  if (!FreeForStream()) {
    backlog_ = true;
    streams_[stream].waiting = true;
    return false;
  }
  streams_[stream].reserved = true;
  return true;
}

std::optional<int> JobsInHand::StreamToRead() {
  for (size_t i = 0; i < streams_.size(); ++i) {
    Stream& stream = streams_[i];
    if (!stream.waiting) continue;
    // Streams are tried in index order, and one that gets no slot keeps its waiting mark for the
    // next call.
    if (!FreeForStream()) return std::nullopt;
    stream.waiting = false;
    stream.reserved = true;
    return static_cast<int>(i);
  }
  return std::nullopt;
}

void JobsInHand::StreamFilled(int stream) {
  streams_[stream].reserved = false;
  ++active_;
}

// With 8 slots, 3 in hand, one stream reading and one waiting, 3 remain; below zero when streams
// wait at a full count.
int32_t JobsInHand::FreeForPoll() const {
  int32_t kept = 0;
  for (const Stream& stream : streams_) kept += stream.reserved || stream.waiting ? 1 : 0;
  return max_jobs_active_ - InHand() - poll_reserved_ - kept;
}

// Waiting streams are left out, or they would block themselves.
bool JobsInHand::FreeForStream() const {
  int32_t reserved = 0;
  for (const Stream& stream : streams_) reserved += stream.reserved ? 1 : 0;
  return InHand() + poll_reserved_ + reserved < max_jobs_active_;
}

}  // namespace ostrel::init::zeebe
