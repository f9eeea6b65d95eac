#pragma once
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

namespace fw {

// A value or an error text. Host commands fail with plain text, so the error
// side is always a string; a failure the page must tell apart from others
// (a full disk, a read-only folder) also carries a short kind.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  static Result fail(std::string error, std::string kind = {}) {
    Result r(std::in_place_index<1>, std::move(error));
    r.kind_ = std::move(kind);
    return r;
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_); }
  // Empty when the failure has no kind (and on success).
  const std::string& kind() const { return kind_; }

 private:
  template <std::size_t I, class U>
  Result(std::in_place_index_t<I> i, U&& u) : v_(i, std::forward<U>(u)) {}
  std::variant<T, std::string> v_;
  std::string kind_;
};

// Success, or a failure with its text. True on success, as Result is; a
// text converts to a failure.
class Status {
 public:
  Status() = default;
  Status(std::string error) : error_(std::move(error)) {}
  Status(const char* error) : error_(std::string(error)) {}
  static Status fail(std::string error, std::string kind = {}) {
    Status s(std::move(error));
    s.kind_ = std::move(kind);
    return s;
  }

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  // The failure's text; empty on success.
  const std::string& error() const {
    static const std::string kNone;
    return error_ ? *error_ : kNone;
  }
  // The failure's kind; empty when it has none.
  const std::string& kind() const { return kind_; }
  // The same failure (and kind) with `context` before its text.
  Status within(const std::string& context) const { return ok() ? Status() : Status::fail(context + error(), kind_); }
  friend bool operator==(const Status& a, const Status& b) { return a.error_ == b.error_ && a.kind_ == b.kind_; }

 private:
  std::optional<std::string> error_;
  std::string kind_;
};

inline Status ok_status() { return Status(); }

// Test output: "ok" or the failure's text.
inline void PrintTo(const Status& s, std::ostream* os) { *os << (s.ok() ? std::string("ok") : "failed: " + s.error()); }

}  // namespace fw
