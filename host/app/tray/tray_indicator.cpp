// The tray on AppIndicator (a status-notifier item), loaded at run time so
// that the program starts (without a tray) where the library is not
// installed; on a desktop with only an XEmbed tray, a GTK status icon.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/tray/tray.h"
#include "framework/x11.h"

namespace quillory {
namespace {

// Tried in this order; the first one that loads serves the whole process.
constexpr const char* kIndicatorLibraries[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
// This and kStatusActive are the library's enum values, written as plain ints because its header
// is not included.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// Filled in once by indicator_api(). The pointers may be called only while `error` is empty: each
// failure path there sets it, so a caller checks one string instead of five pointers.
struct IndicatorApi {
  void* (*new_with_path)(const char* id, const char* icon_name, int category, const char* icon_theme_path) = nullptr;
  void (*set_status)(void* self, int status) = nullptr;
  void (*set_menu)(void* self, GtkMenu* menu) = nullptr;
  void (*set_title)(void* self, const char* title) = nullptr;
  void (*set_icon_full)(void* self, const char* icon_name, const char* description) = nullptr;
  std::string error;  // why the library is unusable
};

// Looks up one symbol. The cast takes its type from `fn`, so the compiler cannot check it against
// the library: the declarations in IndicatorApi must match the C functions by hand. On a miss
// `error` names the symbol.
template <class F>
bool bind(void* lib, const char* name, F& fn, std::string& error) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (!fn) error = std::string("AppIndicator lacks ") + name;
  return fn != nullptr;
}

// The lambda runs on the first call, and other threads calling meanwhile wait for it. A failure is
// kept as well, so a library installed later is noticed only after a restart.
const IndicatorApi& indicator_api() {
  static const IndicatorApi api = [] {
    IndicatorApi a;
    void* lib = nullptr;
    for (const char* name : kIndicatorLibraries) {
      // RTLD_NOW resolves the library's own undefined functions here, where the next name can
      // still be tried, and not at some later call. RTLD_LOCAL keeps its symbols out of the lookup
      // for libraries loaded afterwards.
      lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (lib) break;
    }
    if (!lib) {
      // dlerror() describes the latest failure, so with both names missing the text is about the
      // second one.
      const char* why = dlerror();
      a.error = std::string("AppIndicator library not available (") + (why ? why : kIndicatorLibraries[0]) + ")";
      return a;
    }
    // The library stays loaded for the life of the process.
    std::string error;
    if (bind(lib, "app_indicator_new_with_path", a.new_with_path, error) &&
        bind(lib, "app_indicator_set_status", a.set_status, error) &&
        bind(lib, "app_indicator_set_menu", a.set_menu, error) &&
        bind(lib, "app_indicator_set_title", a.set_title, error) &&
        bind(lib, "app_indicator_set_icon_full", a.set_icon_full, error)) {
      return a;
    }
    // A fresh table drops the pointers bound before the miss, so no half-filled one gets out.
    return IndicatorApi{.error = error};
  }();
  return api;
}

// Asks the bus daemon whether a process owns `name` at this moment. No session bus, a failed call
// and no answer within 1000 ms all count as no. The calling thread blocks until then.
bool session_bus_has(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  // For "b" g_variant_get writes an int-sized gboolean, so a C++ bool would be too small here.
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  // The session connection is shared within the process; this gives back only our reference.
  g_object_unref(bus);
  return owned;
}

// A tray announces itself by owning the selection of its X screen, _NET_SYSTEM_TRAY_S0 for screen
// 0. The display type is checked first, because the Xlib calls below are valid only on an X11
// display and GTK may be running on Wayland.
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

bool status_notifier_host_present() { return session_bus_has("org.kde.StatusNotifierWatcher"); }

// The indicator takes icon names in a theme folder, not pixels: the picture
// goes into a folder of our own under the user's private runtime directory.
fw::Result<std::filesystem::path> write_icon_file(const std::string& identifier, const std::string& name,
                                                  const std::vector<std::uint8_t>& png) {
  using R = fw::Result<std::filesystem::path>;
  const std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / identifier;
  // An entry that already exists is accepted for now; the next check decides whether it can be
  // used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return R::fail("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder's place fails S_ISDIR and the
  // pictures are not written to wherever it points.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return R::fail(dir.string() + " is not a folder of this user");
  }
  // 077 selects the group and other bits: a folder at 0755 leaves 055, which is not zero, and is
  // set back to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return R::fail("cannot make " + dir.string() + " private: " + std::strerror(errno));
  }
  const std::filesystem::path file = dir / (name + ".png");
  // O_TRUNC replaces the picture of an earlier run, O_NOFOLLOW refuses a symbolic link under the
  // file's name, and O_CLOEXEC keeps the descriptor out of programs this process executes.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return R::fail("cannot write " + file.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  // One write() may take fewer bytes than offered. If it takes 600 of 1000, `done` becomes 600 and
  // the next round offers the other 400. An interrupted call is repeated with `done` unchanged.
  while (done < png.size()) {
    ssize_t n = ::write(fd, png.data() + done, png.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Copied before close(), which may overwrite errno.
      std::string why = std::strerror(errno);
      ::close(fd);
      return R::fail("cannot write " + file.string() + ": " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  // close() can be the first call to report a delayed write error, so its result counts too.
  if (::close(fd) != 0) return R::fail("cannot write " + file.string() + ": " + std::strerror(errno));
  return file;
}

// Toolkit calls from other threads are posted to the main loop.
void on_main(fw::App& app, std::function<void()> fn) {
  // On the main thread `fn` has run when this returns; from another thread it may run after the
  // caller has finished. It must therefore hold its own copies, as the callers' lambdas do, and
  // never refer to their locals.
  if (app.on_main_thread()) {
    fn();
  } else {
    app.run_on_main(std::move(fn));
  }
}

class GtkTrayItem final : public TrayMenuItem {
 public:
  GtkTrayItem(fw::App& app, std::string id, const std::string& label)
      : app_(app), id_(std::move(id)), widget_(gtk_menu_item_new_with_label(label.c_str())) {
    // A new widget comes with a floating reference. Sinking it makes that reference ours, so the
    // widget does not depend on the menu for its life.
    g_object_ref_sink(widget_);
  }
  const std::string& id() const override { return id_; }
  fw::Status set_text(const std::string& text) override {
    // The lambda takes the pointer and not `this`, since the item object may be gone by the time a
    // posted call runs. The ok status means only that the change was handed over.
    GtkWidget* widget = widget_;
    on_main(app_, [widget, text] { gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str()); });
    return fw::ok_status();
  }
  GtkWidget* widget() const { return widget_; }

 private:
  fw::App& app_;
  std::string id_;
  GtkWidget* widget_;  // kept for the life of the process
};

class GtkTrayMenu final : public TrayMenu {
 public:
  explicit GtkTrayMenu(std::vector<std::shared_ptr<GtkTrayItem>> items)
      : items_(std::move(items)), menu_(gtk_menu_new()) {
    g_object_ref_sink(menu_);
    for (const auto& item : items_) gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item->widget());
    // Menu entries start hidden; without this the menu would open with none of them.
    gtk_widget_show_all(menu_);
  }
  GtkMenu* menu() const { return GTK_MENU(menu_); }
  const std::vector<std::shared_ptr<GtkTrayItem>>& items() const { return items_; }

 private:
  std::vector<std::shared_ptr<GtkTrayItem>> items_;
  GtkWidget* menu_;
};

// Icon names in the indicator's theme folder, one per picture.
struct IconNames {
  std::string normal;
  std::string tick;
};

// Changes the picture by name only. Both files are in the theme folder before this object is made,
// so set_picture() does no file work.
class IndicatorIcon final : public TrayIcon {
 public:
  IndicatorIcon(fw::App& app, void* indicator, IconNames names, std::shared_ptr<GtkTrayMenu> menu)
      : app_(app), indicator_(indicator), names_(std::move(names)), menu_(std::move(menu)) {}
  fw::Status set_picture(TrayPicture picture) override {
    void* indicator = indicator_;
    std::string name = picture == TrayPicture::Tick ? names_.tick : names_.normal;
    on_main(app_, [indicator, name] { indicator_api().set_icon_full(indicator, name.c_str(), kTrayTooltip); });
    return fw::ok_status();
  }

 private:
  fw::App& app_;
  void* indicator_;  // kept for the life of the process
  IconNames names_;
  std::shared_ptr<GtkTrayMenu> menu_;
};

// Returns a reference that the caller owns, or null if the data is not a complete PNG. Closing the
// loader must succeed as well, because that is where truncated data is reported.
GdkPixbuf* pixbuf_from_png(const std::vector<std::uint8_t>& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf it hands out, so without this reference the unref below would
    // free it.
    if (pixbuf) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

// GTK's status icon embeds itself in an XEmbed tray. It is made visible from
// the start: AppIndicator's own fallback makes it hidden and then shows it,
// and GTK then thaws the icon's window once more than it froze it
// (Gdk-CRITICAL "gdk_window_thaw_toplevel_updates" at every start).
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
class XembedIcon final : public TrayIcon {
 public:
  // Takes over the caller's references to both pixbufs and does not release them, so a
  // set_picture() posted from another thread still finds them alive.
  XembedIcon(fw::App& app, GdkPixbuf* normal, GdkPixbuf* tick, const std::string& tooltip,
             std::shared_ptr<GtkTrayMenu> menu)
      : app_(app),
        normal_(normal),
        tick_(tick),
        icon_(gtk_status_icon_new_from_pixbuf(normal)),
        menu_(std::move(menu)) {
    gtk_status_icon_set_title(icon_, tooltip.c_str());
    gtk_status_icon_set_tooltip_text(icon_, tooltip.c_str());
    // Either button opens the menu, as the indicator's menu opens.
    auto popup = +[](GtkStatusIcon*, gpointer menu) { gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr); };
    g_signal_connect(icon_, "activate", G_CALLBACK(popup), menu_->menu());
    // This signal passes a button and a time before the user data, so it cannot share the
    // two-argument handler above.
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer menu) {
                       gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
                     }),
                     menu_->menu());
  }
  fw::Status set_picture(TrayPicture picture) override {
    GtkStatusIcon* icon = icon_;
    GdkPixbuf* pixbuf = picture == TrayPicture::Tick ? tick_ : normal_;
    on_main(app_, [icon, pixbuf] { gtk_status_icon_set_from_pixbuf(icon, pixbuf); });
    return fw::ok_status();
  }

 private:
  fw::App& app_;
  GdkPixbuf* normal_;  // these three are kept for the life of the process
  GdkPixbuf* tick_;
  GtkStatusIcon* icon_;
  std::shared_ptr<GtkTrayMenu> menu_;
};
G_GNUC_END_IGNORE_DEPRECATIONS

struct Activation {
  std::function<void(const std::string&)> handler;
  std::string id;
};

// Gives each entry its own Activation on the heap, which GLib deletes through the destroy callback
// when the connection ends. Activating the entry "quit" then calls the handler with "quit".
// Connect a menu only once, or each activation is reported twice.
void connect_activations(const GtkTrayMenu& menu, const std::function<void(const std::string&)>& on_menu_event) {
  for (const auto& item : menu.items()) {
    g_signal_connect_data(
        item->widget(), "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* a = static_cast<Activation*>(data);
          // Calling an empty std::function throws, and an exception must not travel through GTK's
          // C code.
          if (a->handler) a->handler(a->id);
        }),
        new Activation{on_menu_event, item->id()},
        [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, static_cast<GConnectFlags>(0));
  }
}

// Used in the order create_item(), build_menu(), create_icon(), each step taking what the one
// before made. These methods call GTK directly and not through on_main(), so they belong on the
// main thread.
class IndicatorTrayBackend final : public TrayBackend {
 public:
  explicit IndicatorTrayBackend(fw::App& app) : app_(app) {}

  fw::Result<std::shared_ptr<TrayMenuItem>> create_item(const std::string& id, const std::string& label) override {
    return std::shared_ptr<TrayMenuItem>(std::make_shared<GtkTrayItem>(app_, id, label));
  }

  fw::Result<std::shared_ptr<TrayMenu>> build_menu(const std::vector<std::shared_ptr<TrayMenuItem>>& items) override {
    std::vector<std::shared_ptr<GtkTrayItem>> gtk_items;
    for (const auto& item : items) {
      auto gtk_item = std::dynamic_pointer_cast<GtkTrayItem>(item);
      // A null item fails the cast as well; one bad item refuses the whole menu.
      if (!gtk_item) return fw::Result<std::shared_ptr<TrayMenu>>::fail("menu item of another tray");
      gtk_items.push_back(std::move(gtk_item));
    }
    return std::shared_ptr<TrayMenu>(std::make_shared<GtkTrayMenu>(std::move(gtk_items)));
  }

  fw::Result<std::shared_ptr<TrayIcon>> create_icon(const TrayIconImage& image, const std::string& tooltip,
                                                    std::shared_ptr<TrayMenu> menu,
                                                    std::function<void(const std::string&)> on_menu_event) override {
    using R = fw::Result<std::shared_ptr<TrayIcon>>;
    auto gtk_menu = std::dynamic_pointer_cast<GtkTrayMenu>(menu);
    if (!gtk_menu) return R::fail("menu of another tray");
    // The notifier is preferred, and the library is first loaded on this path, so an XEmbed
    // desktop does not need it. If create_indicator() fails, its error is returned and the XEmbed
    // tray is not tried.
    if (status_notifier_host_present()) return create_indicator(image, tooltip, gtk_menu, on_menu_event);
    if (xembed_tray_present()) return create_xembed_icon(image, tooltip, gtk_menu, on_menu_event);
    return R::fail("no status area is running on this desktop");
  }

 private:
  fw::Result<std::shared_ptr<TrayIcon>> create_indicator(const TrayIconImage& image, const std::string& tooltip,
                                                         const std::shared_ptr<GtkTrayMenu>& gtk_menu,
                                                         const std::function<void(const std::string&)>& on_menu_event) {
    using R = fw::Result<std::shared_ptr<TrayIcon>>;
    const IndicatorApi& api = indicator_api();
    if (!api.error.empty()) return R::fail(api.error);
    // Names the folder and starts both file names. With an empty identifier the folder is "tray"
    // and the files are tray-tray.png and tray-tray-tick.png.
    const std::string identifier = app_.config().identifier.empty() ? "tray" : app_.config().identifier;
    const IconNames names{identifier + "-tray", identifier + "-tray-tick"};
    // Both pictures are written before the indicator exists, so either name can be found from the
    // start and a failed write leaves no indicator behind.
    auto file = write_icon_file(identifier, names.normal, image.png);
    if (!file) return R::fail(file.error());
    if (auto tick = write_icon_file(identifier, names.tick, image.tick_png); !tick) return R::fail(tick.error());

    // The icon goes in as a bare name without .png, with the folder as the place to look it up.
    void* indicator = api.new_with_path(identifier.c_str(), names.normal.c_str(), kCategoryApplicationStatus,
                                        file.value().parent_path().c_str());
    if (!indicator) return R::fail("AppIndicator could not create an indicator");
    api.set_title(indicator, tooltip.c_str());
    api.set_menu(indicator, gtk_menu->menu());
    // A new indicator is passive, which means not shown; it becomes active once its title and menu
    // are set.
    api.set_status(indicator, kStatusActive);
    connect_activations(*gtk_menu, on_menu_event);
    return std::shared_ptr<TrayIcon>(std::make_shared<IndicatorIcon>(app_, indicator, names, gtk_menu));
  }

  fw::Result<std::shared_ptr<TrayIcon>> create_xembed_icon(
      const TrayIconImage& image, const std::string& tooltip, const std::shared_ptr<GtkTrayMenu>& gtk_menu,
      const std::function<void(const std::string&)>& on_menu_event) {
    using R = fw::Result<std::shared_ptr<TrayIcon>>;
    GdkPixbuf* normal = pixbuf_from_png(image.png);
    GdkPixbuf* tick = pixbuf_from_png(image.tick_png);
    // XembedIcon expects two valid pixbufs. If one is missing, the other has no owner to pass to
    // and is released here.
    if (!normal || !tick) {
      if (normal) g_object_unref(normal);
      if (tick) g_object_unref(tick);
      return R::fail("the tray picture does not decode");
    }
    connect_activations(*gtk_menu, on_menu_event);
    return std::shared_ptr<TrayIcon>(std::make_shared<XembedIcon>(app_, normal, tick, tooltip, gtk_menu));
  }

  // Items and icons get this reference too, so the App must outlive them all.
  fw::App& app_;
};

}  // namespace

std::shared_ptr<TrayBackend> make_indicator_tray_backend(fw::App& app) {
  return std::make_shared<IndicatorTrayBackend>(app);
}

}  // namespace quillory
