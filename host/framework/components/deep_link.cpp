/*
 * Receives links of the application's own URL schemes and registers those schemes with the
 * desktop. Incoming arguments pass through urls_with_scheme(), which drops what is not a link of
 * ours and normalises the rest; links found at setup are kept for get_current(), later ones are
 * emitted as an event. Registration spans two files: the desktop entry, whose MimeType list is
 * also the record of registered schemes, and mimeapps.list, which holds the defaults. Both are
 * read afresh for each operation and written only when their text changes. setup() must run before
 * links can be emitted, since it stores the App pointer.
 */
#include "framework/components/deep_link.h"

#include <glib.h>

#include <algorithm>
#include <memory>

#include "framework/app.h"
#include "framework/args.h"
#include "framework/command_table.h"
#include "framework/components/executable.h"
#include "framework/components/log.h"

namespace fw {
namespace {

constexpr const char* kEntryGroup = "Desktop Entry";
// Groups of mimeapps.list: the first names the handler that opens a type by default, the second
// lists further programs offered for it.
constexpr const char* kDefaultsGroup = "Default Applications";
constexpr const char* kAddedGroup = "Added Associations";
constexpr const char* kMimePrefix = "x-scheme-handler/";

struct KeyFileDeleter {
  void operator()(GKeyFile* f) const { g_key_file_unref(f); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;

// The GLib call ignores the locale, so schemes compare the same under any language setting.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

// RFC 3986 scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool valid_scheme(const std::string& s) {
  if (s.empty() || !g_ascii_isalpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// Load errors are dropped and the caller still gets a key file; when the file does not exist it is
// empty, which reads as nothing registered. The flags keep comments and translated keys, so
// rewriting mimeapps.list does not strip them.
KeyFile load_key_file(const std::filesystem::path& path) {
  KeyFile kf(g_key_file_new());
  g_key_file_load_from_file(kf.get(), path.c_str(),
                            GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), nullptr);
  return kf;
}

// A missing group or key gives an empty list: n stays 0 and g_strfreev accepts null. Empty items
// are skipped, so a.desktop;;b.desktop; yields two names.
std::vector<std::string> string_list(GKeyFile* kf, const char* group, const std::string& key) {
  std::vector<std::string> out;
  gsize n = 0;
  gchar** values = g_key_file_get_string_list(kf, group, key.c_str(), &n, nullptr);
  for (gsize i = 0; i < n; ++i)
    if (values[i][0] != '\0') out.emplace_back(values[i]);
  g_strfreev(values);
  return out;
}

void set_string_list(GKeyFile* kf, const char* group, const std::string& key, const std::vector<std::string>& list) {
  // These pointers borrow from list, which has to stay unchanged until GLib has built its own
  // string from them.
  std::vector<const gchar*> raw;
  for (const auto& s : list) raw.push_back(s.c_str());
  g_key_file_set_string_list(kf, group, key.c_str(), raw.data(), raw.size());
}

std::string read_text(const std::filesystem::path& path) {
  gchar* data = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path.c_str(), &data, &len, nullptr)) return {};
  std::string out(data, len);
  g_free(data);
  return out;
}

// Writes only when the content changed, through a temporary file and rename.
Status write_if_changed(const std::filesystem::path& path, const std::string& content) {
  // read_text() returns an empty string for a missing file too, so the exists() check is what lets
  // empty content create one.
  if (read_text(path) == content && std::filesystem::exists(path)) return ok_status();
  if (g_mkdir_with_parents(path.parent_path().c_str(), 0700) != 0)
    return "Failed to create " + path.parent_path().string();
  GError* err = nullptr;
  if (!g_file_set_contents_full(path.c_str(), content.data(), static_cast<gssize>(content.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &err)) {
    std::string msg = "Failed to write " + path.string() + ": " + err->message;
    g_error_free(err);
    return msg;
  }
  return ok_status();
}

std::string key_file_text(GKeyFile* kf) {
  gsize len = 0;
  gchar* data = g_key_file_to_data(kf, &len, nullptr);
  std::string out(data, len);
  g_free(data);
  return out;
}

// An empty path stands for failure here; write_entry() turns it into an error.
std::filesystem::path default_executable() {
  auto exe = current_executable();
  return exe ? std::filesystem::path(exe.value()) : std::filesystem::path();
}

}  // namespace

namespace {

// GLib parses some texts it cannot write back (a path starting "//" without
// a host, as in "x:/..//y"): those count as no URL at all.
std::optional<std::string> written_text(GUri* uri) {
  gchar* s = g_uri_to_string(uri);
  if (!s) return std::nullopt;
  std::string out(s);
  g_free(s);
  return out;
}

// Some texts (an escape in the host, as in "x://%3ay") come back different
// each time they are written: the page compares links by text, so such a
// link counts as no URL either.
std::optional<std::string> uri_text(GUri* uri) {
  // Writes the URL, parses that text and writes it again; it is accepted only if both texts are
  // equal. A second parse that fails is a refusal as well.
  auto out = written_text(uri);
  if (!out) return std::nullopt;
  GUri* again = g_uri_parse(out->c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!again) return std::nullopt;
  auto second = written_text(again);
  g_uri_unref(again);
  if (!second || *second != *out) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> normalize_url(const std::string& text) {
  // Encoded mode keeps escapes such as %2B in codes and tokens as they came.
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return std::nullopt;
  auto out = uri_text(uri);
  g_uri_unref(uri);
  return out;
}

std::vector<std::string> urls_with_scheme(const std::vector<std::string>& args,
                                          const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    GUri* uri = g_uri_parse(arg.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    // Ordinary arguments such as --flag or a file path have no scheme, so they fail to parse and
    // are passed over.
    if (!uri) continue;
    const std::string scheme = g_uri_get_scheme(uri);  // always lower case
    // Callers may pass schemes in any case, so each is lowered before it is compared with the
    // parsed one.
    if (std::any_of(schemes.begin(), schemes.end(), [&](const std::string& s) { return lower(s) == scheme; })) {
      if (auto text = uri_text(uri)) out.push_back(std::move(*text));
    }
    g_uri_unref(uri);
  }
  return out;
}

std::string desktop_exec_line(const std::string& program, const std::string& field) {
  // Quoted only when a reserved character asks for it: Debian 12's xdg-open
  // takes Exec's first word as it stands, quotes and all, and runs the link
  // itself when no such program exists. Inside quotes ", `, $ and \ take a
  // backslash; a literal % is doubled either way. (The key file's own
  // escaping is g_key_file_set_string's.)
  const bool quoted = program.empty() || program.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
  std::string out = quoted ? "\"" : "";
  for (char c : program) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quoted) out += "\"";
  // The field goes outside the quotes and unescaped, or its % would be doubled and lose its
  // meaning. With %u, /opt/My App/run gives "/opt/My App/run" %u, and /opt/run gives /opt/run %u.
  if (!field.empty()) out += " " + field;
  return out;
}

DeepLink::DeepLink(DeepLinkOptions options) : options_(std::move(options)) {
  set_commands(make_commands());
  // Lowered once here because register_scheme() and unregister_scheme() later search this list by
  // exact text.
  for (auto& s : options_.schemes) s = lower(s);
}

std::string DeepLink::desktop_file_name() const {
  std::string id = options_.desktop_id;
  // Without a desktop_id the name follows the app's identifier, which is known only once setup()
  // has run; until then it is app.url-handler.desktop. An identifier org.example.demo gives
  // org.example.demo.url-handler.desktop.
  if (id.empty()) id = (app_ ? app_->config().identifier : std::string("app")) + ".url-handler";
  return id + ".desktop";
}

std::filesystem::path DeepLink::desktop_file() const {
  auto home = options_.data_home.empty() ? std::filesystem::path(g_get_user_data_dir()) : options_.data_home;
  return home / "applications" / desktop_file_name();
}

std::filesystem::path DeepLink::mimeapps_file() const {
  auto home = options_.config_home.empty() ? std::filesystem::path(g_get_user_config_dir()) : options_.config_home;
  return home / "mimeapps.list";
}

void DeepLink::setup(App& app) {
  // Stored first, because the registration below needs it for the entry's file name and display
  // name.
  app_ = &app;
  const auto& argv = app.args();
  // Skips the program name. The min() keeps the start within range when argv is empty.
  current_ = urls_with_scheme(
      std::vector<std::string>(argv.begin() + std::min<std::size_t>(1, argv.size()), argv.end()), options_.schemes);
  // Links the desktop asks the running app to open.
  app.add_open_handler([this](const std::vector<std::string>& args) {
    // The open handler returns nothing to its caller, so a failed send can only be logged.
    if (auto sent = open_urls(args); !sent) log::logger("fw")->error("Failed to send opened links: {}", sent.error());
  });
  if (!options_.register_at_setup || options_.schemes.empty()) return;
  // Passing false leaves another program's default in place. A failure is only a warning, since
  // links still reach the app without registration, for instance as arguments.
  if (auto registered = ensure_registered(options_.schemes, false); !registered)
    log::logger("fw")->warn("URL scheme registration failed: {}", registered.error());
}

std::vector<std::string> DeepLink::get_current() const { return current_; }

Result<std::size_t> DeepLink::open_urls(const std::vector<std::string>& args) {
  auto urls = urls_with_scheme(args, options_.schemes);
  // Tested before app_, so arguments without a link of ours succeed with 0 even before setup().
  if (urls.empty()) return std::size_t{0};
  if (!app_) return Result<std::size_t>::fail("The deep-link component is not set up");
  if (auto sent = app_->emit(kNewUrlEvent, Json(urls)); !sent) return Result<std::size_t>::fail(sent.error());
  return urls.size();
}

// Reads the registered schemes back from the desktop entry, so those added in earlier runs are
// included. x-scheme-handler/myapp yields myapp; types without that prefix are ignored.
std::vector<std::string> DeepLink::entry_schemes() const {
  auto kf = load_key_file(desktop_file());
  std::vector<std::string> out;
  for (const auto& mime : string_list(kf.get(), kEntryGroup, "MimeType"))
    if (mime.rfind(kMimePrefix, 0) == 0) out.push_back(mime.substr(std::string(kMimePrefix).size()));
  return out;
}

Status DeepLink::write_entry(const std::vector<std::string>& schemes) const {
  const auto path = desktop_file();
  // With no scheme left the entry has no purpose, so it is removed rather than written with an
  // empty list.
  if (schemes.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return ok_status();
  }
  auto program = options_.executable.empty() ? default_executable() : options_.executable;
  if (program.empty()) return std::string("Cannot tell the path of the running program");
  // The display name falls back from the option to the product name and then to the identifier.
  std::string name = options_.app_name;
  if (name.empty() && app_) name = app_->config().product_name;
  if (name.empty() && app_) name = app_->config().identifier;

  KeyFile kf(g_key_file_new());
  g_key_file_set_string(kf.get(), kEntryGroup, "Type", "Application");
  g_key_file_set_string(kf.get(), kEntryGroup, "Name", name.c_str());
  g_key_file_set_string(kf.get(), kEntryGroup, "Exec", desktop_exec_line(program.string(), "%u").c_str());
  // Desktops skip the handler once the program is gone (its package removed).
  g_key_file_set_string(kf.get(), kEntryGroup, "TryExec", program.c_str());
  g_key_file_set_boolean(kf.get(), kEntryGroup, "Terminal", FALSE);
  g_key_file_set_boolean(kf.get(), kEntryGroup, "NoDisplay", TRUE);
  std::vector<std::string> mimes;
  for (const auto& s : schemes) mimes.push_back(kMimePrefix + s);
  set_string_list(kf.get(), kEntryGroup, "MimeType", mimes);
  return write_if_changed(path, key_file_text(kf.get()));
}

Status DeepLink::ensure_registered(const std::vector<std::string>& wanted, bool force_default) {
  // Starts from what the entry already lists, because write_entry() replaces the whole file: with
  // alpha on disk and beta wanted, both are written. The entry goes first, so mimeapps.list is not
  // pointed at a desktop file that could not be written.
  auto schemes = entry_schemes();
  for (const auto& s : wanted)
    if (std::find(schemes.begin(), schemes.end(), s) == schemes.end()) schemes.push_back(s);
  if (auto written = write_entry(schemes); !written) return written;

  const std::string ours = desktop_file_name();
  auto kf = load_key_file(mimeapps_file());
  // The comparison text comes from the parsed file, not its raw bytes, so mere formatting
  // differences do not cause a rewrite.
  const std::string before = key_file_text(kf.get());
  for (const auto& s : wanted) {
    const std::string key = kMimePrefix + s;
    // The first name in the list is the one that counts. With other.desktop in front and
    // force_default false, the default stays and we are just added to the associations below.
    auto defaults = string_list(kf.get(), kDefaultsGroup, key);
    // A handler the user picked stays, unless registration is asked for.
    if (force_default || defaults.empty() || defaults.front() == ours)
      g_key_file_set_string(kf.get(), kDefaultsGroup, key.c_str(), ours.c_str());
    auto added = string_list(kf.get(), kAddedGroup, key);
    if (std::find(added.begin(), added.end(), ours) == added.end()) {
      // Goes to the end, so programs already listed keep their order.
      added.push_back(ours);
      set_string_list(kf.get(), kAddedGroup, key, added);
    }
  }
  const std::string after = key_file_text(kf.get());
  if (after == before) return ok_status();
  return write_if_changed(mimeapps_file(), after);
}

Status DeepLink::register_scheme(const std::string& protocol) {
  const std::string scheme = lower(protocol);
  if (!valid_scheme(scheme)) return "Invalid URL scheme \"" + protocol + "\"";
  if (auto registered = ensure_registered({scheme}, true); !registered) return registered;
  // Accepted for incoming links only after both files are in order, so a failed registration
  // leaves the link filter as it was.
  if (std::find(options_.schemes.begin(), options_.schemes.end(), scheme) == options_.schemes.end())
    options_.schemes.push_back(scheme);
  return ok_status();
}

Status DeepLink::unregister_scheme(const std::string& protocol) {
  const std::string scheme = lower(protocol);
  if (!valid_scheme(scheme)) return "Invalid URL scheme \"" + protocol + "\"";
  // Taking the scheme out of the entry leaves the others registered; when it was the last one,
  // write_entry() deletes the file. A scheme that was not listed is no error.
  auto schemes = entry_schemes();
  schemes.erase(std::remove(schemes.begin(), schemes.end(), scheme), schemes.end());
  if (auto written = write_entry(schemes); !written) return written;

  const std::string ours = desktop_file_name();
  const std::string key = kMimePrefix + scheme;
  auto kf = load_key_file(mimeapps_file());
  const std::string before = key_file_text(kf.get());
  auto defaults = string_list(kf.get(), kDefaultsGroup, key);
  // Removes the default only when our entry leads it; another program's choice is left alone.
  if (!defaults.empty() && defaults.front() == ours)
    g_key_file_remove_key(kf.get(), kDefaultsGroup, key.c_str(), nullptr);
  auto added = string_list(kf.get(), kAddedGroup, key);
  if (auto it = std::find(added.begin(), added.end(), ours); it != added.end()) {
    added.erase(it);
    // The key goes with its last name, so no empty list is left behind.
    if (added.empty()) g_key_file_remove_key(kf.get(), kAddedGroup, key.c_str(), nullptr);
    else set_string_list(kf.get(), kAddedGroup, key, added);
  }
  const std::string after = key_file_text(kf.get());
  if (after != before)
    if (auto written = write_if_changed(mimeapps_file(), after); !written) return written;
  // From here open_urls() ignores links of this scheme, but start-up links already held in
  // current_ remain.
  options_.schemes.erase(std::remove(options_.schemes.begin(), options_.schemes.end(), scheme), options_.schemes.end());
  return ok_status();
}

// True only if the entry lists the scheme and our entry also leads the defaults, so being merely
// an added association is not enough. An invalid name gives false rather than an error.
bool DeepLink::is_registered(const std::string& protocol) const {
  const std::string scheme = lower(protocol);
  if (!valid_scheme(scheme)) return false;
  auto schemes = entry_schemes();
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) return false;
  auto kf = load_key_file(mimeapps_file());
  auto defaults = string_list(kf.get(), kDefaultsGroup, kMimePrefix + scheme);
  return !defaults.empty() && defaults.front() == desktop_file_name();
}

CommandTable DeepLink::make_commands() {
  // These rows run on the main thread because the handlers read and change options_.schemes and
  // current_ without a lock. get_current answers null, not an empty list, when there were no
  // start-up links.
  return {
      {"get_current", RunsOn::Main,
       [this](App&, const InvocationPtr& call) { call->resolve(current_.empty() ? Json(nullptr) : Json(current_)); }},
      {"is_registered", RunsOn::Main,
       with_text_arg("protocol", [this](const std::string& protocol,
                                        const InvocationPtr& call) { call->resolve(is_registered(protocol)); })},
      {"register", RunsOn::Main,
       with_text_arg("protocol", [this](const std::string& protocol,
                                        const InvocationPtr& call) { answer(call, register_scheme(protocol)); })},
      {"unregister", RunsOn::Main,
       with_text_arg("protocol", [this](const std::string& protocol,
                                        const InvocationPtr& call) { answer(call, unregister_scheme(protocol)); })},
  };
}

}  // namespace fw
