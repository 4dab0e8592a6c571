#pragma once
// ConnectionQuota: how many connections each user, and all users together, may hold at once.
//
// take() hands out a slot for one connection of a user; the slot is held until the last copy of
// the returned token is released, which its owner does together with the connection (and the
// descriptors it holds). Past `perUser` slots held by that user, or `total` held by everybody,
// take() refuses. A refusal is the first of a burst when that user has got no slot since the
// refusal before, so that a caller can report a flood once instead of once per connection.
//
// All methods may be called from any thread; tokens may outlive the quota's other owners.

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace platform::xpc {

class ConnectionQuota : public std::enable_shared_from_this<ConnectionQuota> {
 public:
  using Slot = std::shared_ptr<void>;
  using User = uid_t;

  struct Refusal {
    bool firstOfBurst = false;
    size_t heldByUser = 0;
    size_t heldInAll = 0;
  };

  static std::shared_ptr<ConnectionQuota> create(size_t total, size_t perUser);
  ConnectionQuota(const ConnectionQuota&) = delete;
  ConnectionQuota& operator=(const ConnectionQuota&) = delete;

  // A slot for one more connection of `user`, or null; on a refusal, `refusal` (when given) says
  // whether it begins a burst and how many slots were held.
  Slot take(User user, Refusal* refusal = nullptr);

  size_t total() const { return total_; }
  size_t perUser() const { return perUser_; }
  size_t held(User user) const;

 private:
  ConnectionQuota(size_t total, size_t perUser) : total_(total), perUser_(perUser) {}
  void release(User user);

  const size_t total_;
  const size_t perUser_;
  mutable std::mutex mutex_;
  std::map<User, size_t> held_;
  size_t heldInAll_ = 0;
  std::set<User> refusing_;  // users refused since they last got a slot
};

}  // namespace platform::xpc
