#pragma once
// Guarded<T>: a value behind a mutex that breaks when a holder's scope ends by an exception.
// A later taker then gets an error value instead of state that may be half changed.

#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace qv {

inline constexpr const char* kBrokenLockText = "lock poisoned: a previous holder failed";

template <class T>
class Guarded {
  public:
    class Lock {
      public:
        Lock(Lock&& other) noexcept
            : owner_(other.owner_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {
            other.owner_ = nullptr;
        }
        Lock& operator=(Lock&&) = delete;
        Lock(const Lock&) = delete;
        ~Lock() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
                owner_->broken_ = true;
            }
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        T& get() { return owner_->value_; }
        // Marks the guarded value as broken, as if this holder had failed.
        void poison() { owner_->broken_ = true; }

      private:
        friend class Guarded;
        explicit Lock(Guarded* owner)
            : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
        Lock(Guarded* owner, std::try_to_lock_t)
            : owner_(owner),
              lock_(owner->mutex_, std::try_to_lock),
              exceptions_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guarded() = default;
    template <class... Args>
    explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Takes the lock, waiting for it; fails when a previous holder failed.
    Result<Lock> lock() {
        Lock l(this);
        if (broken_) return fail(kBrokenLockText);
        return Result<Lock>(std::move(l));
    }

    // Takes the lock only when it is free: nothing when another holder has it, an error when
    // a previous holder failed.
    std::optional<Result<Lock>> try_lock() {
        Lock l(this, std::try_to_lock);
        if (!l.lock_.owns_lock()) return std::nullopt;
        if (broken_) return Result<Lock>(fail(kBrokenLockText));
        return Result<Lock>(std::move(l));
    }

    bool broken() const {
        std::lock_guard<std::mutex> g(mutex_);
        return broken_;
    }

  private:
    mutable std::mutex mutex_;
    bool broken_ = false;
    T value_{};
};

}  // namespace qv
