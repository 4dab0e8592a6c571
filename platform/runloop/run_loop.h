#pragma once
// RunLoop: the event loop of one thread, made on first use by RunLoop::current() on that thread.
//
// Sources (RunLoopSource) are attached and detached from any thread. run() serves the attached
// sources on the loop's own thread, one pass per wake-up, and returns as soon as nothing is
// attached (at once when nothing is attached to begin with). stop() may be called from any
// thread, also after the thread has ended: it ends the current pass, so run() returns once the
// loop is stopped and nothing is left attached.
// The loop sleeps in epoll_wait; stop(), attach, detach and signal wake it through an eventfd.
//
// Callbacks into a source are made without any loop lock held, so a source may attach, detach,
// signal or stop from inside them. A source that is detached from another thread while its
// callback runs finishes that callback; after detach returns, no new callback starts.

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace platform {

class RunLoopSource {
 public:
  virtual ~RunLoopSource() = default;
  // Called on the loop's thread with the epoll events that are ready (0 when only signalled).
  virtual void perform(uint32_t readyEvents) = 0;
};

class RunLoop {
 public:
  using SourceId = uint64_t;

  // The calling thread's loop; the same object for the thread's whole life.
  static std::shared_ptr<RunLoop> current();

  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Attaches a source, optionally watching fd for the epoll events given (fd < 0: no fd).
  SourceId attach(std::shared_ptr<RunLoopSource> source, int fd = -1, uint32_t events = 0);
  // Changes the watched events; 0 stops watching the fd while the source stays attached.
  void setEvents(SourceId id, uint32_t events);
  // Calls the source's perform(0) on the loop's next pass.
  void signal(SourceId id);
  void detach(SourceId id);

  void run();
  void stop();

  bool isCurrent() const { return std::this_thread::get_id() == owner_; }
  size_t attachedCount() const;

 private:
  RunLoop();
  void wake();
  void applyEventsLocked(SourceId id, uint32_t events);

  struct Entry {
    std::shared_ptr<RunLoopSource> source;
    int fd = -1;
    uint32_t events = 0;
    bool registered = false;
  };

  const std::thread::id owner_;
  const int epollFd_;
  const int wakeFd_;
  mutable std::mutex mutex_;
  std::unordered_map<SourceId, Entry> entries_;
  std::unordered_set<SourceId> signalled_;
  SourceId nextId_ = 1;
};

}  // namespace platform
