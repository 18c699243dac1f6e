#pragma once
// Errors as values: a Result holds either a value or an error (a short text by default).

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

template <class E>
struct Unexpected {
    E error;
};

// fail("text") makes the error side of any Result<T, std::string>.
inline Unexpected<std::string> fail(std::string message) {
    return {std::move(message)};
}

template <class E>
Unexpected<std::decay_t<E>> fail_with(E&& error) {
    return {std::forward<E>(error)};
}

template <class T, class E = std::string>
class [[nodiscard]] Result {
  public:
    using value_type = T;
    using error_type = E;

    Result(const T& value) : v_(std::in_place_index<0>, value) {}
    Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    requires std::is_constructible_v<E, G> Result(Unexpected<G> e)
        : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const {
        assert(!ok());
        return std::get<1>(v_);
    }
    E& error() {
        assert(!ok());
        return std::get<1>(v_);
    }

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

  private:
    std::variant<T, E> v_;
};

// Result<void>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G>
    requires std::is_constructible_v<E, G> Result(Unexpected<G> e)
        : error_(E(std::move(e.error))) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const E& error() const {
        assert(!ok());
        return *error_;
    }
    E& error() {
        assert(!ok());
        return *error_;
    }

  private:
    std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace qv
