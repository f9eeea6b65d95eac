#pragma once
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace fw {

// A value or an error text. Host commands fail with plain text, so the error
// side is always a string.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  static Result fail(std::string error) { return Result(std::in_place_index<1>, std::move(error)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  template <std::size_t I, class U>
  Result(std::in_place_index_t<I> i, U&& u) : v_(i, std::forward<U>(u)) {}
  std::variant<T, std::string> v_;
};

// Success carries nothing; failure carries the text.
using Status = std::optional<std::string>;
inline Status ok_status() { return std::nullopt; }

}  // namespace fw
