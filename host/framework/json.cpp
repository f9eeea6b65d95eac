#include "framework/json.h"

namespace fw {

Result<Json> parse_json(std::string_view text) {
  bool too_deep = false;
  // The parser itself keeps its own stack, so it can read any depth; the
  // callback stops keeping values past the bound, and the parse is refused.
  auto bound = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      too_deep = true;
    }
    return !too_deep;
  };
  Json parsed = Json::parse(text.begin(), text.end(), bound, /*allow_exceptions=*/false);
  if (too_deep) {
    return Result<Json>::fail("JSON nested too deeply (more than " + std::to_string(kMaxJsonDepth) + " levels)");
  }
  if (parsed.is_discarded()) return Result<Json>::fail("invalid JSON");
  return parsed;
}

}  // namespace fw
