#include "app/deep_links.h"

#include <glib.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <string_view>

#include "app/window_controller.h"
#include "clipboard/selection_capture.h"
#include "common/host_log.h"

namespace quillory {
namespace {

// Relaxed: a broken %-escape in a query is still a link (as the page's URL
// parser sees it), kept as it came.
constexpr GUriFlags kParseFlags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED_QUERY | G_URI_FLAGS_ENCODED_PATH |
                                                         G_URI_FLAGS_ENCODED_FRAGMENT | G_URI_FLAGS_PARSE_RELAXED);

// PENDING_DEEP_LINKS, oldest first. Its mutex also guards every change of
// readiness and generation, so a link is either drained or sent, never lost.
std::mutex g_pending_mutex;
std::deque<std::string> g_pending_deep_links;

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

UriPtr parse_uri(const std::string& text) { return UriPtr(g_uri_parse(text.c_str(), kParseFlags, nullptr)); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form-data decoding of one name: "+" is a blank, a valid %XX escape its
// byte, and a broken escape stays as it is (as browsers decode forms).
std::string decode_form_name(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Each "&"-separated piece is one parameter; an empty piece is none, and a
// piece without "=" is a name with an empty value. One malformed piece never
// hides the others (GLib's parser gives up on the whole query).
bool has_query_param(GUri* uri, std::string_view name) {
  const char* query = g_uri_get_query(uri);
  if (!query) return false;
  std::string_view rest(query);
  for (;;) {
    const std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    if (!piece.empty() && decode_form_name(piece.substr(0, piece.find('='))) == name) return true;
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return false;
}

// The parser's normalised form of a link (a scheme in capitals comes out lower case).
std::optional<std::string> normalized_link(const std::string& text) {
  auto uri = parse_uri(text);
  if (!uri) return std::nullopt;
  char* s = g_uri_to_string(uri.get());
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

void deliver(fw::App& app, const std::string& link, const char* failure_prefix) {
  if (!queue_deep_link(link)) return;
  if (auto sent = app.emit(kDeepLinkEvent, link); !sent) host_log()->error("{}{}", failure_prefix, sent.error());
}

const char* flag(bool v) { return v ? "true" : "false"; }

constexpr const char* kDeepLinkScheme = "quillory";
constexpr const char* kDeepLinkRouteHost = "auth";
// The page's routes: host and path together, without a trailing "/".
constexpr std::string_view kDeepLinkRoutes[] = {"auth/callback", "auth/otp", "auth/jwt"};

}  // namespace

std::atomic<bool> DEEP_LINK_HANDLER_READY{false};
std::atomic<std::uint64_t> DEEP_LINK_HANDLER_GENERATION{1};

std::string sanitize_deep_link(const std::string& link) {
  auto uri = parse_uri(link);
  if (!uri) return "invalid://invalidinvalid [token:false, refresh:false, code:false]";
  // Only what the page routes is shown as it is: any other scheme, host or
  // path may carry data, so it shows as a placeholder (a path by its length).
  const std::string scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  const std::string host_text = host ? host : "";
  const std::string path = g_uri_get_path(uri.get());
  const bool known_scheme = scheme == kDeepLinkScheme;
  const bool known_host = host_text.empty() || host_text == kDeepLinkRouteHost;
  std::string route = host_text + path;
  if (!route.empty() && route.back() == '/') route.pop_back();
  const bool known_path =
      path.empty() || path == "/" ||
      (known_scheme && known_host &&
       std::find(std::begin(kDeepLinkRoutes), std::end(kDeepLinkRoutes), route) != std::end(kDeepLinkRoutes));
  std::string out = (known_scheme ? scheme : "[scheme]") + "://" + (known_host ? host_text : "[host]") +
                    (known_path ? path : (path[0] == '/' ? "/[" : "[") + std::to_string(path.size()) + " bytes]");
  out += std::string(" [token:") + flag(has_query_param(uri.get(), "token")) +
         ", refresh:" + flag(has_query_param(uri.get(), "refreshToken")) +
         ", code:" + flag(has_query_param(uri.get(), "code")) + "]";
  return out;
}

std::string format_deep_links_for_log(const std::vector<std::string>& links) {
  std::string out = "[";
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + sanitize_deep_link(links[i]) + "\"";
  }
  return out + "]";
}

bool queue_deep_link(const std::string& link) {
  std::lock_guard lock(g_pending_mutex);
  if (DEEP_LINK_HANDLER_READY.load()) return true;
  if (g_pending_deep_links.size() >= kPendingDeepLinkBound) {
    g_pending_deep_links.pop_front();
    host_log()->warn("[DEEP_LINK] Pending callback queue reached its bound; dropping the oldest callback");
  }
  g_pending_deep_links.push_back(link);
  return false;
}

void show_window_for_deep_link(fw::App& app) {
  if (auto shown = show_main_window(app, "DEEP_LINK", false); !shown) {
    host_log()->error("[DEEP_LINK] Failed to show window for deep link: {}", shown.error());
  }
}

void handle_open_url(fw::App& app, const fw::Json& payload) {
  if (!payload.is_array()) return;
  std::vector<std::string> links;
  for (const auto& item : payload) {
    if (!item.is_string()) return;
    links.push_back(item.get<std::string>());
  }
  host_log()->info("[DEEP_LINK] Received deep link URLs: {}", format_deep_links_for_log(links));
  show_window_for_deep_link(app);
  for (const auto& link : links) {
    auto url = normalized_link(link);
    if (!url) {
      host_log()->warn("[DEEP_LINK] Refused a deep link entry that is not a URL");
      continue;
    }
    deliver(app, *url, "[DEEP_LINK] Failed to emit deep link event: ");
  }
}

void handle_page_load(fw::Window& window, fw::PageLoad load, const std::string&) {
  if (window.label() != kMainWindowLabel || load != fw::PageLoad::Started) return;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(g_pending_mutex);
    DEEP_LINK_HANDLER_READY.store(false);
    generation = DEEP_LINK_HANDLER_GENERATION.load();
    generation = generation == std::numeric_limits<std::uint64_t>::max() ? 1 : generation + 1;
    DEEP_LINK_HANDLER_GENERATION.store(generation);
  }
  host_log()->info("[DEEP_LINK] Main renderer page load started; rearmed callback queue generation {}", generation);
  // Captures sent to the page being replaced will never be acknowledged.
  drop_unacknowledged_selection_captures();
}

void handle_single_instance_launch(fw::App& app, const std::vector<std::string>& args, const std::string&) {
  auto log = host_log();
  log->info("App already running. Handling single-instance launch.");
  log->info("[DEEP_LINK] Single-instance launch arguments received (count={})", args.size());

  std::optional<std::string> link;
  bool hidden = false;
  for (const auto& arg : args) {
    if (arg == "--hidden") hidden = true;
    if (!link) {
      auto uri = parse_uri(arg);
      if (uri && std::string(g_uri_get_scheme(uri.get())) == "quillory") link = normalized_link(arg);
    }
  }
  if (!link && hidden) {
    log->info("[STARTUP] Autostart single-instance launch requested hidden window; skipping show/focus.");
    return;
  }
  if (auto shown = show_main_window(app, "SINGLE_INSTANCE", false); !shown) {
    log->error("[SINGLE_INSTANCE] Failed to show existing app instance: {}", shown.error());
  }
  if (link) {
    log->info("[DEEP_LINK] Forwarding deep link from single-instance launch: {}", sanitize_deep_link(*link));
    deliver(app, *link, "[DEEP_LINK] Failed to forward single-instance deep link: ");
  }
}

fw::Result<std::uint64_t> prepare_deep_link_handler() {
  std::lock_guard lock(g_pending_mutex);
  return DEEP_LINK_HANDLER_GENERATION.load();
}

fw::Result<std::vector<std::string>> take_pending_deep_links(std::optional<std::uint64_t> generation) {
  std::lock_guard lock(g_pending_mutex);
  if (generation && *generation != DEEP_LINK_HANDLER_GENERATION.load()) {
    return fw::Result<std::vector<std::string>>::fail("Deep-link renderer generation is stale");
  }
  DEEP_LINK_HANDLER_READY.store(true);
  std::vector<std::string> links(std::make_move_iterator(g_pending_deep_links.begin()),
                                 std::make_move_iterator(g_pending_deep_links.end()));
  g_pending_deep_links.clear();
  return links;
}

void reset_deep_link_state() {
  std::lock_guard lock(g_pending_mutex);
  g_pending_deep_links.clear();
  DEEP_LINK_HANDLER_READY.store(false);
  DEEP_LINK_HANDLER_GENERATION.store(1);
}

void set_deep_link_generation_for_test(std::uint64_t generation) {
  std::lock_guard lock(g_pending_mutex);
  DEEP_LINK_HANDLER_GENERATION.store(generation);
}

}  // namespace quillory
