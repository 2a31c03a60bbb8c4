// The count of a job worker's jobs in hand against MaxJobsActive. It decides and leaves the acting
// to the worker: how many jobs a poll may ask for now, and which waiting job stream may read now.
// Not part of the public interface.
//
// The worker keeps at most MaxJobsActive jobs in hand (received and not yet handled or answered),
// counting the slots promised to a poll under way and to each stream's next read as taken. A poll
// is asked for only when the count is at or below the threshold, so that jobs are fetched in
// batches rather than one poll per finished job.
//
// With StreamCount above 1 the worker opens that many streams, all alike: each reads one job at a
// time into a slot of its own, so several jobs can be on their way without any waiting beyond
// MaxJobsActive. A stream that finds no slot free waits for one; a poll leaves that slot to it, and
// whoever frees a slot lets it read.
//
// Thread-safety: a plain value; the worker guards it with its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ostrel::init::zeebe {

class JobsInHand {
 public:
  // max_jobs_active is raised to 1 at least; poll_threshold is the fraction of it (clamped to
  // [0, 1]) at or below which polls start; streams share the slots, each by its index.
  JobsInHand(int32_t max_jobs_active, double poll_threshold, int streams);

  // Jobs received and not yet handled, and completions sent and not yet answered.
  int32_t InHand() const { return active_ + completing_; }
  int32_t Completing() const { return completing_; }
  // A job leaving the worker's hands now may start a poll.
  bool AtThreshold() const { return InHand() <= threshold_; }

  // Whether a poll may start as far as the count goes: none is under way, the jobs in hand are at
  // or below the threshold and a slot is free.
  bool PollWanted() const { return !polling_ && AtThreshold() && FreeForPoll() > 0; }
  bool PollUnderWay() const { return polling_; }
  // Starts a poll: promises it every free slot and returns how many that is.
  int32_t StartPoll();
  // The poll under way brought jobs into its slots: they are in hand now.
  void PollBrought(int32_t jobs);
  // The poll has ended; the slots it did not fill are free again.
  void PollEnded();

  // The gateway may hold jobs for polling: since the last poll began, a stream had to wait for a
  // slot, or that poll got all it asked for.
  bool Backlog() const { return backlog_; }
  // Whether a stream has a call open and nothing is left for polls but what the streams miss.
  bool StreamsBringJobs() const { return AnyStreamOpen() && !backlog_; }
  bool AnyStreamOpen() const;
  void SetStreamOpen(int stream, bool open) { streams_[stream].open = open; }

  // Promises a slot to stream's next read; false when none is free: the stream then waits for
  // one, and the jobs the gateway could not push meanwhile are left for polling.
  bool ReserveForStream(int stream);
  // Promises a free slot to the first stream that waits for one and returns that stream, which may
  // read now; none when no stream waits or no slot is free.
  std::optional<int> StreamToRead();
  // The slot promised to stream holds a job now, or is given back unused.
  void StreamFilled(int stream);
  void StreamReleased(int stream) { streams_[stream].reserved = false; }

  // A handler has returned; a completion was sent, and its answer has been handled.
  void JobHandled() { --active_; }
  void CompletionSent() { ++completing_; }
  void CompletionAnswered() { --completing_; }

 private:
  // What the count knows of one job stream.
  struct Stream {
    bool open = false;      // it has a call open
    bool reserved = false;  // a slot is promised to its read under way
    bool waiting = false;   // it waits for a slot; polls leave one for it
  };

  // Slots neither in hand nor promised, and not those streams wait for.
  int32_t FreeForPoll() const;
  // Whether a stream may have a slot: one is neither in hand nor promised to a poll or a stream.
  bool FreeForStream() const;

  int32_t max_jobs_active_;
  int32_t threshold_;
  int32_t active_ = 0;         // received and not yet handled
  int32_t completing_ = 0;     // completions sent and not yet answered
  int32_t poll_reserved_ = 0;  // promised to the poll under way
  bool polling_ = false;       // from a poll's start until it has ended
  bool backlog_ = false;
  std::vector<Stream> streams_;
};

}  // namespace ostrel::init::zeebe
