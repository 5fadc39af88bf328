#pragma once
// Errors are values: an operation gives either its value or an error, which carries the exact
// text for people and logs and a code that callers branch on (never on the text).
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace cav {

enum class ErrCode {
  other,
  unreachable,     // the engine gave no answer at all (not started, refused, timed out)
  not_found,       // the engine answered 404
  engine_refused,  // the engine answered with another status outside 200-299
  invalid_ignores, // the engine holds an ignore list it cannot parse
  malformed_answer, // the engine answered, but not in the shape its answers have
};

struct Err {
  std::string msg;
  ErrCode code = ErrCode::other;
};

inline Err err(std::string msg, ErrCode code = ErrCode::other) { return Err{std::move(msg), code}; }
// The same error with `prefix` put before its text; the code stays.
inline Err with_prefix(std::string_view prefix, Err e) {
  e.msg.insert(0, prefix);
  return e;
}

template <class T>
class [[nodiscard]] Result {
 public:
  // An empty result is a failure; it exists so results can travel through the runtime's
  // completion channels, which need default-constructible values.
  Result() : v_(std::in_place_index<1>, Err{"no result"}) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Err> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_).msg; }
  ErrCode code() const { return ok() ? ErrCode::other : std::get<1>(v_).code; }
  Err take_err() const { return std::get<1>(v_); }

 private:
  std::variant<T, Err> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err e) : err_(std::move(e)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_.msg; }
  ErrCode code() const { return err_.code; }
  Err take_err() const { return err_; }

 private:
  Err err_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace cav
