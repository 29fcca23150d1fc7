#include "ui/signal.h"

#include <algorithm>

namespace ui::detail {
namespace {
// The render or effect running on this thread, whose reads subscribe it.
thread_local Observer* t_current = nullptr;
}  // namespace

TrackingGuard::TrackingGuard(Observer* observer) : previous_(t_current) { t_current = observer; }

TrackingGuard::~TrackingGuard() { t_current = previous_; }

void SignalCore::track() {
  Observer* current = t_current;
  if (current == nullptr) return;
  // One entry per observer: a newer run replaces the entry of an older one, so the list stays
  // as long as the number of distinct readers.
  for (Subscription& s : subscribers_) {
    if (s.raw == current) {
      if (s.epoch != current->epoch) {
        s.epoch = current->epoch;
        s.observer = current->weak_from_this();
      }
      return;
    }
  }
  subscribers_.push_back({current, current->weak_from_this(), current->epoch});
}

void SignalCore::notify() {
  if (subscribers_.empty()) return;
  // Every current subscriber will run again and subscribe anew; stale ones are dropped here.
  std::vector<Subscription> subscribers;
  subscribers.swap(subscribers_);
  for (Subscription& s : subscribers) {
    std::shared_ptr<Observer> observer = s.observer.lock();
    if (observer && observer->epoch == s.epoch) observer->notify();
  }
}

}  // namespace ui::detail
