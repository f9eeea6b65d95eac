#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/command_table.h"
#include "framework/component.h"
#include "framework/result.h"

namespace fw {

// The URL parser's normalised form of `text` (lower-case scheme, escapes kept)
// when it is an absolute URL; nullopt otherwise.
std::optional<std::string> normalize_url(const std::string& text);

// The normalised URLs among `args` whose scheme is one of `schemes`
// (compared case-insensitively), in order.
std::vector<std::string> urls_with_scheme(const std::vector<std::string>& args,
                                          const std::vector<std::string>& schemes);

// Desktop Entry "Exec" value: the program quoted and escaped, then `field`
// (e.g. "%u"). The key-file string escaping comes on top when written.
std::string desktop_exec_line(const std::string& program, const std::string& field);

struct DeepLinkOptions {
  std::vector<std::string> schemes;  // e.g. {"myapp"}: handles myapp:// links
  // Write the scheme-handler desktop entry and default at setup.
  bool register_at_setup = true;
  // Desktop file id, without ".desktop"; empty: "<identifier>.url-handler".
  std::string desktop_id;
  std::string app_name;  // Name= of the entry; empty: the product name
  // Seams; empty: the launched executable (current_executable), $XDG_DATA_HOME,
  // $XDG_CONFIG_HOME.
  std::filesystem::path executable;
  std::filesystem::path data_home;
  std::filesystem::path config_home;
};

// Component "deep-link": the application's custom URL schemes. Links the
// process was started with come from get_current(). Links the desktop asks
// the running app to open reach open_urls (App::add_open_handler) and are
// sent as the event kNewUrlEvent with a JSON list of URL texts. The schemes
// are registered with the desktop through a desktop entry (MimeType
// x-scheme-handler/<scheme>) and the user's default in mimeapps.list.
//
// Commands: get_current -> list of URL texts or null; is_registered
// {protocol} -> bool; register {protocol}; unregister {protocol}.
class DeepLink : public Component {
 public:
  static constexpr const char* kNewUrlEvent = "deep-link://new-url";

  explicit DeepLink(DeepLinkOptions options);
  // Its command rows point back at it.
  DeepLink(const DeepLink&) = delete;
  DeepLink& operator=(const DeepLink&) = delete;
  std::string name() const override { return "deep-link"; }
  void setup(App&) override;

  const std::vector<std::string>& schemes() const { return options_.schemes; }
  // Start-up links: the process arguments (program name excluded) whose
  // scheme is one of ours, normalised.
  std::vector<std::string> get_current() const;
  // Emits kNewUrlEvent with those of `args` that are links of our schemes;
  // nothing when there are none. Returns how many were sent, or the emit's
  // failure.
  Result<std::size_t> open_urls(const std::vector<std::string>& args);

  // Desktop registration; `protocol` must be a URL scheme name.
  Status register_scheme(const std::string& protocol);  // also makes us the default
  Status unregister_scheme(const std::string& protocol);
  bool is_registered(const std::string& protocol) const;

  std::filesystem::path desktop_file() const;
  std::filesystem::path mimeapps_file() const;

 private:
  CommandTable make_commands();
  Status write_entry(const std::vector<std::string>& mime_schemes) const;
  std::vector<std::string> entry_schemes() const;
  Status ensure_registered(const std::vector<std::string>& schemes, bool force_default);
  std::string desktop_file_name() const;

  DeepLinkOptions options_;
  App* app_ = nullptr;
  std::vector<std::string> current_;
};

}  // namespace fw
