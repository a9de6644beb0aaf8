// The outcome of an operation that can fail with a reason: its value, or the description of why
// there is none. Must be looked at ([[nodiscard]]); the description is a whole printable line.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace tg {

// The reason of a failure, kept apart from a value that may itself be a text.
struct Failure {
  std::string description;
};

// Result<T>: a T, or a Failure. Result<void>: success, or a Failure.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value; only when ok().
  T& operator*() {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& operator*() const {
    assert(ok());
    return std::get<0>(state_);
  }
  T* operator->() { return &**this; }
  const T* operator->() const { return &**this; }

  // Why there is no value; only when !ok().
  [[nodiscard]] const std::string& error() const {
    assert(!ok());
    return std::get<1>(state_).description;
  }

 private:
  std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure.description)), failed_(true) {}  // NOLINT

  [[nodiscard]] bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] const std::string& error() const {
    assert(failed_);
    return failure_;
  }

 private:
  std::string failure_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace tg
