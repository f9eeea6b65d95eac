// Deep links and launch arguments: NUL-separated arguments as a second
// launch passes them, through the URL filter, normaliser and the log form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/deep_links.h"
#include "framework/components/deep_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back().push_back(static_cast<char>(data[i]));
  }
  for (const auto& link : fw::urls_with_scheme(args, {"quillory", "QUILLORY"})) {
    // Normalised links are stable: the page compares them.
    auto again = fw::normalize_url(link);
    if (!again || *again != link) __builtin_trap();
  }
  for (const auto& arg : args) {
    (void)fw::normalize_url(arg);
    (void)quillory::sanitize_deep_link(arg);
  }
  (void)quillory::format_deep_links_for_log(args);
  (void)fw::desktop_exec_line(args.front(), "%u");
  return 0;
}
