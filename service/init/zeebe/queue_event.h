// The one shape of every event on a job worker's completion queue: the poll (job_poll.h), each
// job stream (job_stream.h), each completion sent without waiting (rpc.h) and the loop's own
// wake-up. Each passes itself as the tag of the operations it puts on the queue, so the thread
// that drives the queue hands every event to its owner with one call and never has to ask whose
// it is. Not part of the public interface.
//
// Thread-safety: OnEvent runs on the queue's thread; an implementation says what else it shares.
#pragma once

namespace ostrel::init::zeebe {

class QueueEvent {
 public:
  // The tag under which this object's operations go on the queue.
  void* Tag() { return this; }
  // One of this object's operations has come off the queue; ok is gRPC's outcome of it.
  virtual void OnEvent(bool ok) = 0;

 protected:
  ~QueueEvent() = default;
};

// The owner of tag, which came off the queue.
inline QueueEvent& EventOf(void* tag) { return *static_cast<QueueEvent*>(tag); }

}  // namespace ostrel::init::zeebe
