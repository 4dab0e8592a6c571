/*
 * An epoll-based event loop for one thread. current() lazily creates a loop per thread. Sources
 * are attached with an optional descriptor and event mask, or are marked by signal() to get a
 * callback with events 0. An eventfd registered under kWakeId interrupts a blocked epoll_wait
 * whenever the state changes. run dispatches on the owning thread until no source is attached;
 * stop only wakes it.
 */
#include "platform/runloop/run_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

namespace platform {

namespace {
// This is the epoll data tag for the eventfd; a source whose id equalled it would be taken for a
// wake-up.
constexpr uint64_t kWakeId = 0;
// Each thread keeps its loop alive until the thread exits.
thread_local std::shared_ptr<RunLoop> tCurrentLoop;
}  // namespace

std::shared_ptr<RunLoop> RunLoop::current() {
  if (!tCurrentLoop) tCurrentLoop = std::shared_ptr<RunLoop>(new RunLoop());
  return tCurrentLoop;
}

RunLoop::RunLoop()
    : owner_(std::this_thread::get_id()),
      epollFd_(epoll_create1(EPOLL_CLOEXEC)),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // If either descriptor failed, run returns at once.
  if (epollFd_ >= 0 && wakeFd_ >= 0) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event);
  }
}

RunLoop::~RunLoop() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epollFd_ >= 0) ::close(epollFd_);
}

RunLoop::SourceId RunLoop::attach(std::shared_ptr<RunLoopSource> source, int fd,
                                  uint32_t events) {
  SourceId id;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    id = nextId_++;
    // The entry starts with no events and unregistered, so applyEventsLocked compares against that
    // state. Attaching with events 0 makes no system call.
    entries_[id] = Entry{std::move(source), fd, 0, false};
    applyEventsLocked(id, events);
  }
  // Wakes a blocked epoll_wait so the loop rereads its entries.
  wake();
  return id;
}

void RunLoop::setEvents(SourceId id, uint32_t events) {
  std::lock_guard<std::mutex> guard(mutex_);
  applyEventsLocked(id, events);
}

void RunLoop::applyEventsLocked(SourceId id, uint32_t events) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  // Streams restate their events after every event; an unchanged set needs no system call.
  const bool unchanged = entry.events == events && entry.registered == (events != 0);
  entry.events = events;
  // A source with fd < 0 only has its events recorded; it is reached only through signal.
  if (entry.fd < 0 || epollFd_ < 0 || unchanged) return;
  if (events == 0) {
    if (entry.registered) epoll_ctl(epollFd_, EPOLL_CTL_DEL, entry.fd, nullptr);
    entry.registered = false;
    return;
  }
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  // registered changes only on success. After a failure, a repeat of the same events is not
  // "unchanged", so it is retried.
  if (epoll_ctl(epollFd_, entry.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, entry.fd, &event) ==
      0)
    entry.registered = true;
}

void RunLoop::signal(SourceId id) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!entries_.count(id)) return;
    signalled_.insert(id);
  }
  wake();
}

void RunLoop::detach(SourceId id) {
  // This lets a source's destructor call back into this loop without locking mutex_ again while it
  // is held.
  std::shared_ptr<RunLoopSource> released;  // dropped after the lock is let go
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (it->second.registered) epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    released = std::move(it->second.source);
    entries_.erase(it);
    // A signal still pending for the id is dropped. An id already collected by run is skipped at
    // its lookup.
    signalled_.erase(id);
  }
  wake();
}

size_t RunLoop::attachedCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

void RunLoop::stop() { wake(); }

void RunLoop::wake() {
  const uint64_t one = 1;
  if (wakeFd_ < 0) return;
  // The eventfd counter adds up, so many wakes cost one read in run.
  [[maybe_unused]] const ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
}

void RunLoop::run() {
  if (!isCurrent() || epollFd_ < 0 || wakeFd_ < 0) return;
  constexpr int kMaxEvents = 32;
  epoll_event ready[kMaxEvents];
  for (;;) {
    bool signalled;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (entries_.empty()) return;
      signalled = !signalled_.empty();
    }
    // Pending signals mean epoll_wait only polls; otherwise it waits until an event or a wake.
    const int count = epoll_wait(epollFd_, ready, kMaxEvents, signalled ? 0 : -1);
    // On EINTR, count is negative, no ready events are read, and pending signals are still
    // dispatched.
    if (count < 0 && errno != EINTR) return;

    // Collect first, call afterwards, so a callback may attach, detach or stop freely.
    std::map<SourceId, uint32_t> work;
    for (int i = 0; i < count; ++i) {
      if (ready[i].data.u64 == kWakeId) {
        uint64_t value;
        // Reading resets the counter to zero.
        [[maybe_unused]] ssize_t ignored = ::read(wakeFd_, &value, sizeof value);
      } else {
        // Events for the same id are merged. The map dispatches in order of id.
        work[ready[i].data.u64] |= ready[i].events;
      }
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // emplace keeps events already collected for a signalled source; a signal-only source gets
      // 0.
      for (const SourceId id : signalled_) work.emplace(id, 0);
      signalled_.clear();
    }
    for (const auto& [id, events] : work) {
      std::shared_ptr<RunLoopSource> source;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;
        // The copied pointer keeps the source alive through perform, even if perform detaches it.
        source = it->second.source;
      }
      source->perform(events);
    }
  }
}

}  // namespace platform
