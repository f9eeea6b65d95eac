/*
 * Sets up the clipboard's X connections and threads, and counts the changes of CLIPBOARD's owner.
 * An endpoint is a connection with a hidden window and its atoms; the clipboard opens one for
 * serving and one for reading, and the optional watch has its own. In the watch, a listening
 * thread takes events and replies, while a caller that needs a current count sends a small
 * request, wakes that thread through an eventfd and waits for it to report the reply. Threads are
 * stopped by setting a flag, waking them and joining.
 */
#include "clipboard/x11/x11_clipboard.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xfixes.h>

#include <cerrno>
#include <cstring>

#include "clipboard/text_encoding.h"
#include "clipboard/x11/x11_clipboard_impl.h"

namespace quillory::x11::clipboard_impl {
namespace {

bool intern_atoms(xcb_connection_t* conn, Atoms& atoms) {
  const std::pair<const char*, xcb_atom_t*> names[] = {
      {"CLIPBOARD", &atoms.clipboard},
      {"TARGETS", &atoms.targets},
      {"TIMESTAMP", &atoms.timestamp},
      {"MULTIPLE", &atoms.multiple},
      {"UTF8_STRING", &atoms.utf8_string},
      {"TEXT", &atoms.text},
      {"text/plain;charset=utf-8", &atoms.text_plain_utf8},
      {"text/plain", &atoms.text_plain},
      {"text/html", &atoms.text_html},
      {"image/png", &atoms.image_png},
      {"INCR", &atoms.incr},
      {"_NET_WM_PID", &atoms.net_wm_pid},
      {"_QUILLORY_CLIPBOARD", &atoms.transfer_property},
      {"_QUILLORY_TIMESTAMP", &atoms.timestamp_property},
  };
  // All requests go out before the first reply is awaited, so the fourteen names cost about one
  // round trip instead of fourteen.
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (const auto& [name, _] : names) {
    cookies.push_back(xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name));
  }
  bool ok = true;
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn, cookies[i], nullptr));
    if (!reply) {
      // Goes on after a failure so that the replies still outstanding are collected too.
      ok = false;
      continue;
    }
    *names[i].second = reply->atom;
  }
  return ok;
}

}  // namespace

fw::Status open_endpoint(Endpoint& endpoint, const std::optional<std::string>& display) {
  Connection connection(display);
  if (int code = connection.error()) {
    return clipboard_text::unknown("could not connect to the X server" +
                                   (display ? " on display \"" + *display + "\"" : std::string()) + " (error " +
                                   std::to_string(code) + ")");
  }
  const int screen_number = connection.screen_number();
  endpoint.connection = std::move(connection);
  xcb_connection_t* conn = endpoint.conn();
  const xcb_setup_t* setup = xcb_get_setup(conn);
  auto screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return clipboard_text::unknown("the X server reported no screen");
  xcb_screen_t* screen = screens.data;

  endpoint.window = xcb_generate_id(conn);
  const std::uint32_t mask_values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, endpoint.window, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, XCB_CW_EVENT_MASK, mask_values);
  if (!intern_atoms(conn, endpoint.atoms)) return clipboard_text::unknown("could not intern the selection atoms");
  // Publishes our process on the window, where a lookup such as window_client_pid finds it first.
  const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, endpoint.window, endpoint.atoms.net_wm_pid, XCB_ATOM_CARDINAL, 32, 1,
                      &pid);
  xcb_flush(conn);
  if (xcb_connection_has_error(conn)) return clipboard_text::unknown("the X connection failed during set-up");
  return fw::ok_status();
}

X11OwnerWatch::~X11OwnerWatch() {
  if (thread_.joinable()) {
    // The flag is set before the poke, so the woken thread sees it and leaves its loop. The
    // descriptor is closed only after the join, because the thread polls it.
    stopping_.store(true);
    poke();
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// False without XFixes, or when it cannot be set up.
bool X11OwnerWatch::open(const std::optional<std::string>& display) {
  if (!open_endpoint(endpoint_, display)) return false;
  xcb_connection_t* conn = endpoint_.conn();
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(conn, &xcb_xfixes_id);
  if (!extension || !extension->present) return false;
  const auto deadline = Clock::now() + kServerReplyWait;
  auto version = wait_reply<xcb_xfixes_query_version_reply_t>(
      conn, xcb_xfixes_query_version(conn, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION).sequence, deadline);
  // XFixes expects a client to negotiate the version before it uses other requests, and selection
  // events exist from version 1 on.
  if (!version || version->major_version < 1) return false;
  xcb_xfixes_select_selection_input(conn, endpoint_.window, endpoint_.atoms.clipboard,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  // The focus itself is of no interest. The server handles requests in order, so this reply shows
  // that the selection request before it has been processed and later owner changes will be
  // reported.
  auto sync = wait_reply<xcb_get_input_focus_reply_t>(conn, xcb_get_input_focus(conn).sequence, deadline);
  if (!sync || endpoint_.broken()) return false;
  // The server assigns each extension its event numbers at run time, so the type to compare with
  // has to be computed from the base it gave.
  notify_type_ = static_cast<std::uint8_t>(extension->first_event + XCB_XFIXES_SELECTION_NOTIFY);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return false;
  // Set before the thread starts; set afterwards, it could overwrite the false that listen()
  // stores when the connection breaks at once.
  alive_.store(true);
  thread_ = std::thread([this] { listen(); });
  return true;
}

// A round trip first, so every change the server made before this call is
// counted; bounded, so a server that stopped answering costs one wait.
std::optional<std::uint64_t> X11OwnerWatch::changes() { return changes(nullptr); }

// The same, given up on once `interrupt` is raised.
std::optional<std::uint64_t> X11OwnerWatch::changes(const ReadInterrupt* interrupt) {
  if (!alive_.load()) return std::nullopt;
  // awaited_ and answered_ describe a single round trip, so callers take turns.
  std::lock_guard one_at_a_time(sync_mutex_);
  xcb_connection_t* conn = endpoint_.conn();
  const auto deadline = Clock::now() + kServerReplyWait;
  // Held from before the request until the wait releases it, so the listening thread cannot look
  // for the reply while awaited_ and answered_ are half set.
  std::unique_lock lock(reply_mutex_);
  // Only the listening thread reads the socket: it takes the reply and the
  // notifications before it, and says so.
  awaited_ = xcb_get_input_focus(conn).sequence;
  answered_ = false;
  xcb_flush(conn);
  // xcb may already have read the reply into its own queue, where polling the socket would not
  // show it; the poke makes the listener look again.
  poke();
  while (!answered_ && alive_.load() && !(interrupt && interrupt->raised())) {
    if (Clock::now() >= deadline) break;
    // Waits in short slices, since raising the interrupt does not signal this condition; it is
    // noticed within about 5 ms.
    answered_changed_.wait_for(lock, 5ms);
  }
  if (!answered_) {
    // Forgets the request, so that a late reply is not mistaken for the answer to the next call.
    if (awaited_) xcb_discard_reply(conn, *awaited_);
    awaited_.reset();
    if (endpoint_.broken()) alive_.store(false);  // every read goes to the owner from now on
    return std::nullopt;
  }
  return count_.load();
}

void X11OwnerWatch::on_change(std::function<void()> wake) {
  // wake() holds this lock while it runs the callback, so once this returns to another thread the
  // old callback has finished and will not run again.
  std::lock_guard lock(wake_mutex_);
  wake_ = std::move(wake);
}

// The count as last heard, without a round trip.
std::uint64_t X11OwnerWatch::count() const { return count_.load(); }

// Our own content changes even before the server's notification comes.
void X11OwnerWatch::bump() {
  ++count_;
  wake();
}

void X11OwnerWatch::poke() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

// Counts the notifications xcb holds, reading the socket too.
void X11OwnerWatch::take_notifications() {
  xcb_connection_t* conn = endpoint_.conn();
  std::uint64_t heard = 0;
  while (xcb_generic_event_t* raw = xcb_poll_for_event(conn)) {
    XcbPtr<xcb_generic_event_t> event(raw);
    if (event_type(event.get()) == notify_type_) ++heard;
  }
  if (heard == 0) return;
  // Adds the whole batch before waking, so three queued notifications raise the count by 3 but
  // cause one wake-up.
  count_ += heard;
  wake();
}

// The awaited round trip's reply, once the notifications before it are counted.
void X11OwnerWatch::take_reply() {
  std::lock_guard lock(reply_mutex_);
  if (!awaited_) return;
  void* reply = nullptr;
  xcb_generic_error_t* error = nullptr;
  // Zero means that the reply is still on its way. An error ends the wait as well, since it too
  // proves that the server got this far.
  if (!xcb_poll_for_reply(endpoint_.conn(), *awaited_, &reply, &error)) return;
  std::free(reply);
  std::free(error);
  // Reading the reply may have pulled in notifications that came ahead of it. Were answered_ set
  // first, changes() could return a count without them. The callback can run from here with
  // reply_mutex_ held, so it must not call changes().
  take_notifications();
  awaited_.reset();
  answered_ = true;
  answered_changed_.notify_all();
}

void X11OwnerWatch::wake() {
  std::lock_guard lock(wake_mutex_);
  // Runs under wake_mutex_, so the callback must not call on_change() or bump(), which take the
  // same lock.
  if (wake_) wake_();
}

void X11OwnerWatch::listen() {
  xcb_connection_t* conn = endpoint_.conn();
  while (!stopping_.load()) {
    take_notifications();
    take_reply();
    if (endpoint_.broken()) {
      // alive_ goes false before the notification, so a caller waiting in changes() wakes, sees it
      // and gives up without using its full wait.
      alive_.store(false);
      std::lock_guard lock(reply_mutex_);
      answered_changed_.notify_all();
      return;
    }
    pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    ::poll(fds, 2, -1);
    // Reading an eventfd sets its counter back to zero, so several pokes merge into one pass, and
    // the endless poll above can sleep again.
    if (fds[1].revents & POLLIN) {
      std::uint64_t drained = 0;
      (void)!::read(wake_fd_, &drained, sizeof drained);
    }
  }
}

X11Clipboard::~X11Clipboard() {
  if (serve_thread_.joinable()) {
    stopping_.store(true);
    wake_server();
    serve_thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

fw::Status X11Clipboard::open() {
  if (auto opened = open_endpoint(server_, options_.display); !opened) return opened;
  if (auto opened = open_endpoint(reader_, options_.display); !opened) return opened;
  const std::uint64_t max_request_bytes = std::uint64_t{xcb_get_maximum_request_length(server_.conn())} * 4;
  // Half the request limit leaves ample room for the header: 65535 units are 262140 bytes and give
  // chunks of 131070, unless kMaxIncrChunk is smaller.
  incr_chunk_ = static_cast<std::size_t>(std::min<std::uint64_t>(max_request_bytes / 2, kMaxIncrChunk));
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return clipboard_text::unknown(std::string("eventfd failed: ") + std::strerror(errno));
  // Started only after both endpoints, the chunk size and the descriptor are set. The thread keeps
  // `this`, so the object must stay where it is until the destructor has joined it.
  serve_thread_ = std::thread([this] { serve(); });
  if (options_.watch_owner) {
    // Without XFixes (or when it fails to set up) nothing is watched.
    auto watch = std::make_shared<X11OwnerWatch>();
    // A watch that fails to open is dropped and owner_watch() returns null; opening the clipboard
    // still succeeds.
    if (watch->open(options_.display)) watch_ = std::move(watch);
  }
  return fw::ok_status();
}

std::shared_ptr<OwnerWatch> X11Clipboard::owner_watch() { return watch_; }

void X11Clipboard::watch_read_interrupt(std::shared_ptr<const ReadInterrupt> interrupt) {
  interrupt_ = std::move(interrupt);
}

fw::Result<xcb_window_t> X11Clipboard::query_owner(xcb_connection_t* conn, xcb_atom_t selection,
                                                   const ReadInterrupt* interrupt) {
  auto reply = wait_reply<xcb_get_selection_owner_reply_t>(conn, xcb_get_selection_owner(conn, selection).sequence,
                                                           Clock::now() + kServerReplyWait, interrupt);
  // A reply that arrived counts even if the interrupt has been raised meanwhile. Only without one
  // does the interrupt decide which failure is reported.
  if (reply) return reply->owner;
  if (interrupt && interrupt->raised()) return fw::Result<xcb_window_t>::fail(kReadGaveWayText);
  return fw::Result<xcb_window_t>::fail(clipboard_text::unknown("the X server did not answer"));
}

}  // namespace quillory::x11::clipboard_impl

namespace quillory::x11 {

fw::Result<std::unique_ptr<ClipboardBackend>> open_x11_clipboard(const X11ClipboardOptions& options) {
  auto clipboard = std::make_unique<clipboard_impl::X11Clipboard>(options);
  // On failure the half-opened clipboard is destroyed here; its destructor joins the thread and
  // closes the descriptor only if they were created.
  if (auto opened = clipboard->open(); !opened)
    return fw::Result<std::unique_ptr<ClipboardBackend>>::fail(opened.error());
  return std::unique_ptr<ClipboardBackend>(std::move(clipboard));
}

}  // namespace quillory::x11
