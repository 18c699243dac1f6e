#pragma once
// A lazily made object that belongs to one process: a child made by a plain fork() gets a fresh
// one instead of its parent's copy (whose threads, locks and cgroup were the parent's).
// Objects are never destroyed: threads they started may outlive static destruction.

#include <unistd.h>

#include <atomic>

namespace qv {

template <class T>
class PerProcess {
  public:
    T& get() {
        Slot* cur = slot_.load(std::memory_order_acquire);
        pid_t me = ::getpid();
        while (!cur || cur->pid != me) {
            Slot* fresh = new Slot{me, new T()};
            if (slot_.compare_exchange_strong(cur, fresh, std::memory_order_acq_rel)) {
                cur = fresh;
                break;
            }
            delete fresh->value;
            delete fresh;
        }
        return *cur->value;
    }

  private:
    struct Slot {
        pid_t pid;
        T* value;
    };
    std::atomic<Slot*> slot_{nullptr};
};

}  // namespace qv
