#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/command_table.h"
#include "framework/component.h"
#include "framework/result.h"

namespace fw {

// Opens a URL with the desktop's handler, or with the application whose
// desktop id is `with` ("firefox" or "firefox.desktop").
using UrlLauncher = std::function<Status(const std::string& url, const std::optional<std::string>& with)>;
Status launch_url_with_desktop(const std::string& url, const std::optional<std::string>& with);

// "*" matches any run of characters (including none); everything else is literal.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

// Allowed/denied URL patterns: a URL passes when it matches an allowed
// pattern and no denied one.
struct UrlScope {
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
  bool permits(const std::string& url) const;
};

struct OpenerOptions {
  // Decides which URLs the page may open; unset allows none.
  std::function<bool(const std::string& url)> allow;
  UrlLauncher launcher = launch_url_with_desktop;
};

// Component "opener": open_url {url, with?} -> null.
// Refusal: "Not allowed to open url <url>".
class OpenerComponent : public Component {
 public:
  explicit OpenerComponent(OpenerOptions options);
  // Its command rows point back at it.
  OpenerComponent(const OpenerComponent&) = delete;
  OpenerComponent& operator=(const OpenerComponent&) = delete;
  std::string name() const override { return "opener"; }

 private:
  void open_url(App& app, const InvocationPtr& call);

  OpenerOptions options_;
};

}  // namespace fw
