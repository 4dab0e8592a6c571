/*
 * Counts slots per user and in total under one mutex: take() checks both limits, counts the slot
 * and returns a token whose deleter calls release(), while refusing_ marks the first refusal of
 * each burst.
 */
#include "platform/xpc/connection_quota.h"

namespace platform::xpc {

std::shared_ptr<ConnectionQuota> ConnectionQuota::create(size_t total, size_t perUser) {
  return std::shared_ptr<ConnectionQuota>(new ConnectionQuota(total, perUser));
}

ConnectionQuota::Slot ConnectionQuota::take(User user, Refusal* refusal) {
  {
    std::lock_guard lock(mutex_);
    auto& held = held_[user];
    if (held >= perUser_ || heldInAll_ >= total_) {
      const bool first = refusing_.insert(user).second;
      if (refusal) *refusal = Refusal{first, held, heldInAll_};
      // operator[] added a zero count for a new user; erasing it here leaves refused users without
      // an entry.
      if (held == 0) held_.erase(user);
      return nullptr;
    }
    ++held;
    ++heldInAll_;
    refusing_.erase(user);
  }
  // Points at the quota, so that a slot reads as true; the deleter keeps the quota alive.
  return Slot(this, [self = shared_from_this(), user](void*) { self->release(user); });
}

size_t ConnectionQuota::held(User user) const {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(user);
  return it == held_.end() ? 0 : it->second;
}

void ConnectionQuota::release(User user) {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(user);
  if (it == held_.end()) return;
  --heldInAll_;
  if (--it->second == 0) held_.erase(it);
}

}  // namespace platform::xpc
