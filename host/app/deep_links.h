#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"

namespace quillory {

inline constexpr const char* kDeepLinkEvent = "deep-link";
inline constexpr const char* kDeepLinkComponentEvent = "deep-link://new-url";
inline constexpr std::size_t kPendingDeepLinkBound = 32;

// True from the page's drain until the next load of the main page starts.
extern std::atomic<bool> DEEP_LINK_HANDLER_READY;
// 1 at start, one more at each main-page load start; after the largest value, 1 again.
extern std::atomic<std::uint64_t> DEEP_LINK_HANDLER_GENERATION;

// The log form of a link: scheme, host, path and which secrets are present,
// never their values.
std::string sanitize_deep_link(const std::string& link);
// ["summary", "summary"] for log lines.
std::string format_deep_links_for_log(const std::vector<std::string>& links);

// Queues a link for the page; true when the page is ready and the caller
// sends it itself instead.
bool queue_deep_link(const std::string& link);
void show_window_for_deep_link(fw::App& app);
// Listener of the deep-link component's event (a JSON list of URLs).
void handle_open_url(fw::App& app, const fw::Json& payload);
void handle_page_load(fw::Window& window, fw::PageLoad load, const std::string& url);
void handle_single_instance_launch(fw::App& app, const std::vector<std::string>& args, const std::string& cwd);

fw::Result<std::uint64_t> prepare_deep_link_handler();
fw::Result<std::vector<std::string>> take_pending_deep_links(std::optional<std::uint64_t> generation);

// Tests: empty queue, not ready, generation 1 (or the one given).
void reset_deep_link_state();
void set_deep_link_generation_for_test(std::uint64_t generation);

}  // namespace quillory
