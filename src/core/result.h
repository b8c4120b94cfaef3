// A value or the reason there is none: what every component returns instead of printing or
// exiting, so that only the tool's entry routine decides what a failure means.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

namespace ipaprobe::core {

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : error_(error) {}             // NOLINT: implicit by design

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Meaningful only when !ok().
  E error() const { return error_; }

 private:
  std::optional<T> value_;
  E error_{};
};

}  // namespace ipaprobe::core
