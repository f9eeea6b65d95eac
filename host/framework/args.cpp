/*
 * Reads typed values out of a call's JSON arguments and turns a mismatch into an error text that
 * names the key and the command. A reader finds its key through lookup, takes an absent one as
 * missing (or as none in the optional readers), checks the JSON kind and only then converts. The
 * two u64 readers share to_u64, and optional_text leaves a value that is there to text. Nothing is
 * kept between calls.
 */
#include "framework/args.h"

#include <limits>

namespace fw::args {
namespace {

// Describes a JSON value the way the wrong-type reason names it.
std::string describe(const Json& v) {
  // Scalars are shown with their value but containers only by kind, which keeps a large array out
  // of the error text. A string keeps the quotes and escapes that dump() gives it; kinds not
  // listed, such as binary, are just "value".
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The argument value, or nullptr when the key is absent.
const Json* lookup(const Invocation& call, const std::string& key) {
  const Json& a = call.args();
  // Arguments that are not an object hold no keys, so a required key then reads as missing rather
  // than as a wrong type.
  if (!a.is_object()) return nullptr;
  auto it = a.find(key);
  return it == a.end() ? nullptr : &*it;
}

// u64 from any number kind; negative and fractional values are refused.
Result<std::uint64_t> to_u64(const Invocation& call, const std::string& key, const Json& v) {
  // The parser stores non-negative integers as unsigned, so a parsed 5 takes the first case. A
  // Json built in code from a signed int is number_integer even when positive, which is why the
  // second case accepts values too.
  switch (v.type()) {
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case Json::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      // -1 has the right kind but is out of range, hence "invalid value" where the other refusals
      // say "invalid type".
      if (i < 0)
        return Result<std::uint64_t>::fail(invalid(call, key, "invalid value: " + describe(v) + ", expected u64"));
      return static_cast<std::uint64_t>(i);
    }
    // The kind decides, not the fraction: 2.0 is refused just like 2.5.
    case Json::value_t::number_float:
      // Also what integers above 2^64-1 parse into.
      return Result<std::uint64_t>::fail(invalid(call, key, "invalid type: " + describe(v) + ", expected u64"));
    default:
      return Result<std::uint64_t>::fail(invalid(call, key, "invalid type: " + describe(v) + ", expected u64"));
  }
}

}  // namespace

std::string invalid(const Invocation& call, const std::string& key, const std::string& reason) {
  return invalid(call.command(), key, reason);
}

std::string invalid(const std::string& command, const std::string& key, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

std::string missing(const Invocation& call, const std::string& key) {
  return "command " + call.command() + " missing required key " + key;
}

const Json* given(const Invocation& call, const std::string& key) {
  const Json* v = lookup(call, key);
  // Null counts as absent here, while lookup tells the two apart: the required readers report null
  // as a wrong type, not as a missing key.
  return v && !v->is_null() ? v : nullptr;
}

Result<bool> boolean(const Invocation& call, const std::string& key) {
  const Json* v = lookup(call, key);
  if (!v) return Result<bool>::fail(missing(call, key));
  if (!v->is_boolean())
    return Result<bool>::fail(invalid(call, key, "invalid type: " + describe(*v) + ", expected a boolean"));
  return v->get<bool>();
}

Result<std::string> text(const Invocation& call, const std::string& key) {
  const Json* v = lookup(call, key);
  if (!v) return Result<std::string>::fail(missing(call, key));
  if (!v->is_string())
    return Result<std::string>::fail(invalid(call, key, "invalid type: " + describe(*v) + ", expected a string"));
  return v->get<std::string>();
}

Result<std::uint64_t> u64(const Invocation& call, const std::string& key) {
  const Json* v = lookup(call, key);
  if (!v) return Result<std::uint64_t>::fail(missing(call, key));
  return to_u64(call, key, *v);
}

Result<std::optional<std::uint64_t>> optional_u64(const Invocation& call, const std::string& key) {
  using R = Result<std::optional<std::uint64_t>>;
  const Json* v = lookup(call, key);
  // Only absent and null give none. A wrong value such as -1 or a string is still an error and
  // does not fall back to none.
  if (!v || v->is_null()) return R(std::optional<std::uint64_t>{});
  auto r = to_u64(call, key, *v);
  if (!r) return R::fail(r.error());
  return R(std::optional<std::uint64_t>(r.value()));
}

Result<std::optional<std::string>> optional_text(const Invocation& call, const std::string& key) {
  using R = Result<std::optional<std::string>>;
  // text looks the key up again, but past this check it is neither absent nor null, so a
  // non-string kind is the one failure left.
  if (!given(call, key)) return R(std::optional<std::string>{});
  auto t = text(call, key);
  if (!t) return R::fail(t.error());
  return R(std::optional<std::string>(std::move(t.value())));
}

Result<std::vector<std::uint8_t>> bytes(const Invocation& call, const std::string& key) {
  using R = Result<std::vector<std::uint8_t>>;
  const Json* v = lookup(call, key);
  if (!v) return R::fail(missing(call, key));
  if (!v->is_array()) return R::fail(invalid(call, key, "invalid type: " + describe(*v) + ", expected a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    // The range is checked on the 64-bit value before narrowing, so 256 is refused rather than
    // wrapped to 0. Floats and non-numbers leave this false.
    bool fits = false;
    if (e.is_number_unsigned()) fits = e.get<std::uint64_t>() <= 255;
    else if (e.is_number_integer()) fits = e.get<std::int64_t>() >= 0 && e.get<std::int64_t>() <= 255;
    if (!fits) {
      // 300 gives "invalid value: integer `300`, expected u8", while 1.0 gives "invalid type". One
      // bad element fails the whole list.
      const char* kind = e.is_number_integer() || e.is_number_unsigned() ? "invalid value: " : "invalid type: ";
      return R::fail(invalid(call, key, kind + describe(e) + ", expected u8"));
    }
    // Signed elements can be read as unsigned here, since fits has already limited them to 0..255.
    out.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
  }
  return R(std::move(out));
}

}  // namespace fw::args
