#pragma once
// take_lock: the lock of a Guarded value inside a task or a module's internals, where a broken
// lock is fatal for that task. It throws LockFailure, which the task boundary or the module's
// public entry point catches and turns into an error value; it never leaves a module.

#include <stdexcept>
#include <string>

#include "common/guarded.hpp"

namespace qv {

struct LockFailure : std::runtime_error {
    explicit LockFailure(const std::string& what) : std::runtime_error(what) {}
};

template <class T>
typename Guarded<T>::Lock take_lock(Guarded<T>& guarded) {
    auto lock = guarded.lock();
    if (!lock) throw LockFailure(lock.error());
    return std::move(*lock);
}

}  // namespace qv
