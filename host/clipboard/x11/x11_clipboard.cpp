#include "clipboard/x11/x11_clipboard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "clipboard/fingerprint.h"
#include "clipboard/png_codec.h"
#include "clipboard/selection_reply.h"
#include "clipboard/text_encoding.h"
#include "clipboard/x11/connection.h"

namespace quillory::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The largest transfer accepted from another client: an 8000 x 8000 PNG can
// not exceed its raw pixels plus framing, and nothing else we read is bigger.
constexpr std::uint64_t kMaxTransferBytes = std::uint64_t{8000} * 8000 * 4 + 16 * 1024 * 1024;
constexpr std::size_t kMaxIncrChunk = 1024 * 1024;
// Longest wait for the X server itself (no other client involved); a healthy
// server answers in well under a millisecond.
constexpr auto kServerReplyWait = 500ms;

template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter<T>>;

struct Atoms {
  xcb_atom_t clipboard, targets, timestamp, multiple, utf8_string, text, text_plain_utf8, text_plain, text_html,
      image_png, incr, net_wm_pid, transfer_property, timestamp_property;
};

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
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (const auto& [name, _] : names) {
    cookies.push_back(xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name));
  }
  bool ok = true;
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn, cookies[i], nullptr));
    if (!reply) {
      ok = false;
      continue;
    }
    *names[i].second = reply->atom;
  }
  return ok;
}

// A connection with one unmapped window that hears its own property changes.
struct Endpoint {
  Connection connection;
  xcb_window_t window = XCB_NONE;
  Atoms atoms{};

  Endpoint() = default;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint() { close(); }

  xcb_connection_t* conn() const { return connection.get(); }

  void close() {
    if (!connection.get()) return;
    if (window != XCB_NONE && !connection.broken()) {
      xcb_destroy_window(conn(), window);
      xcb_flush(conn());
    }
    connection.reset();
    window = XCB_NONE;
  }

  bool broken() const { return connection.broken(); }
};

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
  const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, endpoint.window, endpoint.atoms.net_wm_pid, XCB_ATOM_CARDINAL, 32, 1,
                      &pid);
  xcb_flush(conn);
  if (xcb_connection_has_error(conn)) return clipboard_text::unknown("the X connection failed during set-up");
  return fw::ok_status();
}

std::uint8_t event_type(const xcb_generic_event_t* event) { return event->response_type & 0x7f; }

// Waits for the first event `match` accepts; other events are dropped.
// Null when the deadline passes, `interrupt` is raised or the connection
// breaks.
template <class Match>
XcbPtr<xcb_generic_event_t> wait_for_event(xcb_connection_t* conn, Clock::time_point deadline, Match match,
                                           const ReadInterrupt* interrupt = nullptr) {
  while (true) {
    xcb_flush(conn);
    while (xcb_generic_event_t* raw = xcb_poll_for_event(conn)) {
      XcbPtr<xcb_generic_event_t> event(raw);
      if (match(event.get())) return event;
    }
    if (xcb_connection_has_error(conn)) return nullptr;
    if (interrupt && interrupt->raised()) return nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return nullptr;
    pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {interrupt ? interrupt->fd() : -1, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)));
  }
}

// Hears XFixes notifications of CLIPBOARD ownership on a connection and a
// thread of its own, so owner changes are known without the busy lock and
// wake a waiting poller at once.
class X11OwnerWatch final : public OwnerWatch {
 public:
  X11OwnerWatch() = default;
  ~X11OwnerWatch() override {
    if (thread_.joinable()) {
      stopping_.store(true);
      poke();
      thread_.join();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  X11OwnerWatch(const X11OwnerWatch&) = delete;
  X11OwnerWatch& operator=(const X11OwnerWatch&) = delete;

  // False without XFixes, or when it cannot be set up.
  bool open(const std::optional<std::string>& display) {
    if (!open_endpoint(endpoint_, display)) return false;
    xcb_connection_t* conn = endpoint_.conn();
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(conn, &xcb_xfixes_id);
    if (!extension || !extension->present) return false;
    const auto deadline = Clock::now() + kServerReplyWait;
    auto version = wait_reply<xcb_xfixes_query_version_reply_t>(
        conn, xcb_xfixes_query_version(conn, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION).sequence, deadline);
    if (!version || version->major_version < 1) return false;
    xcb_xfixes_select_selection_input(conn, endpoint_.window, endpoint_.atoms.clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    auto sync = wait_reply<xcb_get_input_focus_reply_t>(conn, xcb_get_input_focus(conn).sequence, deadline);
    if (!sync || endpoint_.broken()) return false;
    notify_type_ = static_cast<std::uint8_t>(extension->first_event + XCB_XFIXES_SELECTION_NOTIFY);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return false;
    alive_.store(true);
    thread_ = std::thread([this] { listen(); });
    return true;
  }

  // A round trip first, so every change the server made before this call is
  // counted; bounded, so a server that stopped answering costs one wait.
  std::optional<std::uint64_t> changes() override { return changes(nullptr); }
  // The same, given up on once `interrupt` is raised.
  std::optional<std::uint64_t> changes(const ReadInterrupt* interrupt) {
    if (!alive_.load()) return std::nullopt;
    std::lock_guard one_at_a_time(sync_mutex_);
    xcb_connection_t* conn = endpoint_.conn();
    const auto deadline = Clock::now() + kServerReplyWait;
    std::unique_lock lock(reply_mutex_);
    // Only the listening thread reads the socket: it takes the reply and the
    // notifications before it, and says so.
    awaited_ = xcb_get_input_focus(conn).sequence;
    answered_ = false;
    xcb_flush(conn);
    poke();
    while (!answered_ && alive_.load() && !(interrupt && interrupt->raised())) {
      if (Clock::now() >= deadline) break;
      answered_changed_.wait_for(lock, 5ms);
    }
    if (!answered_) {
      if (awaited_) xcb_discard_reply(conn, *awaited_);
      awaited_.reset();
      if (endpoint_.broken()) alive_.store(false);  // every read goes to the owner from now on
      return std::nullopt;
    }
    return count_.load();
  }

  void on_change(std::function<void()> wake) override {
    std::lock_guard lock(wake_mutex_);
    wake_ = std::move(wake);
  }

  // The count as last heard, without a round trip.
  std::uint64_t count() const { return count_.load(); }
  // Our own content changes even before the server's notification comes.
  void bump() {
    ++count_;
    wake();
  }

 private:
  void poke() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  // Counts the notifications xcb holds, reading the socket too.
  void take_notifications() {
    xcb_connection_t* conn = endpoint_.conn();
    std::uint64_t heard = 0;
    while (xcb_generic_event_t* raw = xcb_poll_for_event(conn)) {
      XcbPtr<xcb_generic_event_t> event(raw);
      if (event_type(event.get()) == notify_type_) ++heard;
    }
    if (heard == 0) return;
    count_ += heard;
    wake();
  }

  // The awaited round trip's reply, once the notifications before it are counted.
  void take_reply() {
    std::lock_guard lock(reply_mutex_);
    if (!awaited_) return;
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (!xcb_poll_for_reply(endpoint_.conn(), *awaited_, &reply, &error)) return;
    std::free(reply);
    std::free(error);
    take_notifications();
    awaited_.reset();
    answered_ = true;
    answered_changed_.notify_all();
  }

  void wake() {
    std::lock_guard lock(wake_mutex_);
    if (wake_) wake_();
  }

  void listen() {
    xcb_connection_t* conn = endpoint_.conn();
    while (!stopping_.load()) {
      take_notifications();
      take_reply();
      if (endpoint_.broken()) {
        alive_.store(false);
        std::lock_guard lock(reply_mutex_);
        answered_changed_.notify_all();
        return;
      }
      pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        std::uint64_t drained = 0;
        (void)!::read(wake_fd_, &drained, sizeof drained);
      }
    }
  }

  Endpoint endpoint_;
  std::uint8_t notify_type_ = 0;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<bool> alive_{false};
  std::mutex sync_mutex_;  // one round trip at a time
  std::mutex reply_mutex_;
  std::condition_variable answered_changed_;
  std::optional<unsigned int> awaited_;  // guarded by reply_mutex_
  bool answered_ = false;                // guarded by reply_mutex_
  std::mutex wake_mutex_;
  std::function<void()> wake_;  // guarded by wake_mutex_
  std::atomic<bool> stopping_{false};
  int wake_fd_ = -1;
  std::thread thread_;
};

// Immutable once published; outgoing INCR transfers keep it alive.
struct Content {
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::optional<std::string> png;
  std::optional<ClipboardImage> image;
};

struct OutgoingTransfer {
  std::shared_ptr<const std::string> data;
  xcb_atom_t type = XCB_NONE;
  std::size_t offset = 0;
  Clock::time_point last_progress;
};

// What the reader got back from the owner.
struct Received {
  xcb_atom_t type = XCB_NONE;
  std::string data;
};

enum class ReadLimit { Text, Png };

// A read's answer kept for the page's read after an announcement, with the
// owner-change count and the time it was read at.
template <class T>
struct Kept {
  T value;
  std::uint64_t owner_changes = 0;
  Clock::time_point at;
};

class X11Clipboard final : public ClipboardBackend {
 public:
  explicit X11Clipboard(X11ClipboardOptions options) : options_(std::move(options)) {}

  ~X11Clipboard() override {
    if (serve_thread_.joinable()) {
      stopping_.store(true);
      wake_server();
      serve_thread_.join();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  fw::Status open() {
    if (auto error = open_endpoint(server_, options_.display); !error) return error;
    if (auto error = open_endpoint(reader_, options_.display); !error) return error;
    const std::uint64_t max_request_bytes = std::uint64_t{xcb_get_maximum_request_length(server_.conn())} * 4;
    incr_chunk_ = static_cast<std::size_t>(std::min<std::uint64_t>(max_request_bytes / 2, kMaxIncrChunk));
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return clipboard_text::unknown(std::string("eventfd failed: ") + std::strerror(errno));
    serve_thread_ = std::thread([this] { serve(); });
    if (options_.watch_owner) {
      // Without XFixes (or when it fails to set up) nothing is watched.
      auto watch = std::make_shared<X11OwnerWatch>();
      if (watch->open(options_.display)) watch_ = std::move(watch);
    }
    return fw::ok_status();
  }

  std::shared_ptr<OwnerWatch> owner_watch() override { return watch_; }

  void watch_read_interrupt(std::shared_ptr<const ReadInterrupt> interrupt) override {
    interrupt_ = std::move(interrupt);
  }

  // The poller reads the text and then the picture; the page, told of the
  // change, reads the picture and then the text: while nobody has taken the
  // clipboard since, that read takes the poll's answer (a text, or none) once
  // instead of asking an image owner for text it does not have again. Only a
  // text read followed by the poll's image read counts as the poll's.
  fw::Result<std::string> read_text() override {
    if (auto kept = take_if_unchanged(kept_text_)) return std::move(*kept);
    auto text = read_text_from_owner();
    const bool none = !text && text.error() == clipboard_text::kContentNotAvailable;
    if (watch_ && (text || none)) polled_text_ = Kept<fw::Result<std::string>>{text, watch_->count(), Clock::now()};
    else polled_text_.reset();
    return text;
  }

  fw::Result<std::string> read_text_from_owner() {
    using R = fw::Result<std::string>;
    auto owner = current_owner();
    if (!owner) return R::fail(owner.error());
    if (owner.value() == XCB_NONE) return R::fail(clipboard_text::kContentNotAvailable);
    if (owner.value() == server_.window) {
      auto content = published();
      if (content && content->text) return *content->text;
      return R::fail(clipboard_text::kContentNotAvailable);
    }
    const auto& a = reader_.atoms;
    const auto deadline = Clock::now() + options_.transfer_deadline;
    for (xcb_atom_t target : std::initializer_list<xcb_atom_t>{a.utf8_string, a.text_plain_utf8, XCB_ATOM_STRING}) {
      auto received = convert(target, ReadLimit::Text, deadline);
      if (!received) return R::fail(received.error());
      if (!received.value()) continue;  // the owner does not offer this target
      auto& value = *received.value();
      // Some owners answer every target with their one format (an image
      // holder sends PNG bytes for UTF8_STRING): that is not text.
      const auto type = value.type == XCB_ATOM_STRING ? TextReplyType::Latin1
                        : value.type == a.utf8_string || value.type == a.text_plain_utf8 ||
                                value.type == a.text_plain || value.type == a.text
                            ? TextReplyType::Utf8
                            : TextReplyType::Other;
      if (auto text = text_from_reply(type, value.data)) return std::move(*text);
      // The next text target would cost another transfer of the same picture
      // unless the owner's targets show it has text at all.
      if (type == TextReplyType::Other && !may_offer_text(deadline)) break;
    }
    return R::fail(clipboard_text::kContentNotAvailable);
  }

  // False when the owner's TARGETS list no text target, or it answers TARGETS
  // with the same non-text data as everything else; true when unsure.
  bool may_offer_text(Clock::time_point deadline) {
    const auto& a = reader_.atoms;
    auto received = convert(a.targets, ReadLimit::Text, deadline);
    if (!received || !received.value()) return true;
    const auto& value = *received.value();
    if (value.type != XCB_ATOM_ATOM) {
      return value.type == XCB_ATOM_STRING || value.type == a.utf8_string || value.type == a.text_plain_utf8 ||
             value.type == a.text_plain || value.type == a.text;
    }
    for (std::size_t at = 0; at + 4 <= value.data.size(); at += 4) {
      xcb_atom_t target = 0;
      std::memcpy(&target, value.data.data() + at, 4);
      if (target == a.utf8_string || target == a.text_plain_utf8 || target == XCB_ATOM_STRING) return true;
    }
    return false;
  }

  fw::Result<ClipboardImage> read_image() override {
    using R = fw::Result<ClipboardImage>;
    if (auto kept = take_if_unchanged(fingerprinted_pixels_)) return std::move(*kept);
    auto png = read_png();
    if (!png) return R::fail(png.error());
    if (auto* own = std::get_if<std::shared_ptr<const Content>>(&png.value())) {
      ClipboardImage image = *(*own)->image;
      if ((*own)->png)
        image.png = std::make_shared<const std::vector<std::uint8_t>>((*own)->png->begin(), (*own)->png->end());
      return image;
    }
    return decode_owner_png(std::get<std::string>(png.value()));
  }

  // The owner's PNG decoded with the digest of its pixels, carrying the file
  // itself where it holds exactly these pixels: no need to encode them again.
  static fw::Result<ClipboardImage> decode_owner_png(const std::string& data) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    auto image = decode_png(bytes, data.size(), PixelDigest::Sha256);
    if (!image) return fw::Result<ClipboardImage>::fail(clipboard_text::kConversionFailure);
    if (auto same = png_of_same_pixels(bytes, data.size())) {
      image.value().png = std::make_shared<const std::vector<std::uint8_t>>(std::move(*same));
    }
    return image;
  }

  // The poller asks every few seconds while the same picture sits on the
  // clipboard: identical PNG bytes decode to identical pixels, so their
  // fingerprint is kept and the decode skipped.
  fw::Result<std::string> read_image_fingerprint() override {
    using R = fw::Result<std::string>;
    // The text read just before was the poll's: kept for the page's read.
    kept_text_ = std::move(polled_text_);
    polled_text_.reset();
    auto png = read_png();
    if (!png) return R::fail(png.error());
    if (auto* own = std::get_if<std::shared_ptr<const Content>>(&png.value())) {
      const auto& image = *(*own)->image;
      return image_fingerprint_part(image.width, image.height, image.rgba.data(), image.rgba.size());
    }
    const auto& data = std::get<std::string>(png.value());
    const auto key = sha256_hex(data);
    if (key == fingerprinted_png_) return fingerprinted_part_;
    auto image = decode_owner_png(data);
    if (!image) return R::fail(image.error());
    auto& pixels = image.value();
    if (pixels.rgba_sha256.empty()) pixels.rgba_sha256 = sha256_hex(pixels.rgba.data(), pixels.rgba.size());
    auto part = image_fingerprint_part_of_digest(pixels.width, pixels.height, pixels.rgba.size(), pixels.rgba_sha256);
    fingerprinted_png_ = key;
    fingerprinted_part_ = part;
    // A new picture is announced to the page, which reads it at once: the
    // decoded pixels, their file and digest wait for that read instead of
    // being fetched, decoded and hashed again.
    if (watch_) fingerprinted_pixels_ = Kept<ClipboardImage>{std::move(pixels), watch_->count(), Clock::now()};
    return part;
  }

  // What a read kept for the next one, once, while nobody has taken the
  // clipboard since and it is fresh; dropped otherwise.
  template <class T>
  std::optional<T> take_if_unchanged(std::optional<Kept<T>>& slot) {
    if (!slot) return std::nullopt;
    Kept<T> kept = std::move(*slot);
    slot.reset();
    if (Clock::now() - kept.at > kKeptReadFor) return std::nullopt;
    const auto changes = watch_ ? watch_->changes(interrupt_.get()) : std::nullopt;
    if (!changes || *changes != kept.owner_changes) return std::nullopt;
    return std::move(kept.value);
  }

  fw::Status write_text(const std::string& text) override {
    Content content;
    content.text = text;
    return take_ownership(std::move(content));
  }

  fw::Status write_html(const std::string& html, const std::optional<std::string>& alt_text) override {
    Content content;
    content.html = html;
    content.text = alt_text;
    return take_ownership(std::move(content));
  }

  fw::Status write_image(const ClipboardImage& image) override {
    auto png = encode_png(image);
    if (!png) return clipboard_text::kConversionFailure;
    Content content;
    content.png = std::string(png.value().begin(), png.value().end());
    content.image = image;
    return take_ownership(std::move(content));
  }

  fw::Status clear() override {
    if (watch_) watch_->bump();
    {
      std::lock_guard lock(content_mutex_);
      content_.reset();
    }
    if (server_.broken()) return clipboard_text::unknown("the X connection is closed");
    xcb_set_selection_owner(server_.conn(), XCB_NONE, server_.atoms.clipboard, XCB_CURRENT_TIME);
    auto owner = query_owner(server_.conn(), server_.atoms.clipboard);
    wake_server();
    if (!owner) return owner.error();
    return fw::ok_status();
  }

 private:
  // ---- reading -----------------------------------------------------------

  // The PNG bytes on the clipboard, or our own published image.
  using PngSource = std::variant<std::string, std::shared_ptr<const Content>>;
  fw::Result<PngSource> read_png() {
    using R = fw::Result<PngSource>;
    auto owner = current_owner();
    if (!owner) return R::fail(owner.error());
    if (owner.value() == XCB_NONE) return R::fail(clipboard_text::kContentNotAvailable);
    if (owner.value() == server_.window) {
      auto content = published();
      if (content && content->image) return PngSource(std::move(content));
      return R::fail(clipboard_text::kContentNotAvailable);
    }
    auto received = convert(reader_.atoms.image_png, ReadLimit::Png, Clock::now() + options_.transfer_deadline);
    if (!received) return R::fail(received.error());
    if (!received.value()) return R::fail(clipboard_text::kContentNotAvailable);
    return PngSource(std::move(received.value()->data));
  }

  static fw::Result<xcb_window_t> query_owner(xcb_connection_t* conn, xcb_atom_t selection,
                                              const ReadInterrupt* interrupt = nullptr) {
    auto reply = wait_reply<xcb_get_selection_owner_reply_t>(conn, xcb_get_selection_owner(conn, selection).sequence,
                                                             Clock::now() + kServerReplyWait, interrupt);
    if (reply) return reply->owner;
    if (interrupt && interrupt->raised()) return fw::Result<xcb_window_t>::fail(kReadGaveWayText);
    return fw::Result<xcb_window_t>::fail(clipboard_text::unknown("the X server did not answer"));
  }

  // The reader is reopened after any transfer that did not end cleanly, so a
  // late answer from a slow owner can never be taken for the next one. Not
  // while the server does not answer: connecting would wait on it unbounded.
  fw::Status ensure_reader() {
    if (!reader_.broken()) return fw::ok_status();
    reader_.close();
    xcb_connection_t* conn = server_.conn();
    if (server_.broken() ||
        !wait_reply<xcb_get_input_focus_reply_t>(conn, xcb_get_input_focus(conn).sequence,
                                                 Clock::now() + kServerReplyWait, interrupt_.get())) {
      return clipboard_text::unknown("the X server did not answer");
    }
    return open_endpoint(reader_, options_.display);
  }

  void discard_reader() { reader_.close(); }

  // A query that went unanswered keeps the reader: its reply is discarded,
  // and reconnecting to a server that stopped answering would not return.
  fw::Result<xcb_window_t> current_owner() {
    if (auto error = ensure_reader(); !error) return fw::Result<xcb_window_t>::fail(error.error());
    return query_owner(reader_.conn(), reader_.atoms.clipboard, interrupt_.get());
  }

  // `deadline` bounds the whole transfer; each answer must also come within
  // owner_wait of the previous one.
  fw::Result<std::optional<Received>> convert(xcb_atom_t target, ReadLimit limit, Clock::time_point deadline) {
    using R = fw::Result<std::optional<Received>>;
    if (auto error = ensure_reader(); !error) return R::fail(error.error());
    xcb_connection_t* conn = reader_.conn();
    const xcb_window_t window = reader_.window;
    const xcb_atom_t property = reader_.atoms.transfer_property;
    const std::uint64_t cap = limit == ReadLimit::Text ? kMaxClipboardTextBytes : kMaxTransferBytes;
    auto next_wait = [&] { return std::min(Clock::now() + options_.owner_wait, deadline); };
    auto refuse = [&] { return limit == ReadLimit::Text ? fail_transfer(kClipboardTextTooLarge) : fail_conversion(); };

    xcb_delete_property(conn, window, property);
    xcb_convert_selection(conn, window, reader_.atoms.clipboard, target, property, XCB_CURRENT_TIME);
    auto notify = wait_for_event(
        conn, next_wait(),
        [&](xcb_generic_event_t* e) {
          if (event_type(e) != XCB_SELECTION_NOTIFY) return false;
          auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
          return n->requestor == window && n->selection == reader_.atoms.clipboard && n->target == target;
        },
        interrupt_.get());
    if (!notify && gave_way()) return abandon_for_write();
    if (!notify) {
      return fail_transfer(Clock::now() >= deadline ? "the clipboard owner did not finish its transfer in time"
                                                    : "timed out waiting for the clipboard owner");
    }
    if (reinterpret_cast<xcb_selection_notify_event_t*>(notify.get())->property == XCB_NONE) {
      return std::optional<Received>();
    }

    auto first = get_property(property, cap);
    if (!first) return R::fail(first.error());
    auto& head = *first.value();
    if (head.type == XCB_NONE) return std::optional<Received>();  // answered without data
    if (head.type != reader_.atoms.incr) {
      // Some owners answer every target with the data they have.
      if (limit == ReadLimit::Png && head.type != target) return std::optional<Received>();
      if (head.bytes_after > 0 || head.data.size() > cap) return refuse();
      if (limit == ReadLimit::Png && !png_header_acceptable(head.data)) return fail_conversion();
      return std::optional<Received>(Received{head.type, std::move(head.data)});
    }

    // INCR: the owner announced the size and waits for us to delete the
    // property before each chunk.
    const auto png_target = limit == ReadLimit::Png ? std::optional<std::uint32_t>(target) : std::nullopt;
    auto incr = IncrAssembly::start(head.data, cap, png_target);
    if (!incr) return refuse();
    while (true) {
      auto chunk_ready = wait_for_event(
          conn, next_wait(),
          [&](xcb_generic_event_t* e) {
            if (event_type(e) != XCB_PROPERTY_NOTIFY) return false;
            auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
            return p->window == window && p->atom == property && p->state == XCB_PROPERTY_NEW_VALUE;
          },
          interrupt_.get());
      if (!chunk_ready && gave_way()) return abandon_for_write();
      if (!chunk_ready) {
        return fail_transfer(Clock::now() >= deadline ? "the clipboard owner did not finish its transfer in time"
                                                      : "timed out waiting for the clipboard owner's next chunk");
      }
      auto chunk = get_property(property, cap);
      if (!chunk) return R::fail(chunk.error());
      auto& piece = *chunk.value();
      switch (incr->add(piece.type, piece.data, piece.bytes_after)) {
        case IncrAssembly::Step::More:
          continue;
        case IncrAssembly::Step::Done:
          return std::optional<Received>(Received{incr->type(), incr->take()});
        case IncrAssembly::Step::WrongType:
          discard_reader();  // abandons the transfer
          return std::optional<Received>();
        case IncrAssembly::Step::Refused:
          return refuse();
      }
    }
  }

  struct PropertyValue {
    xcb_atom_t type = XCB_NONE;
    std::string data;
    std::uint32_t bytes_after = 0;
  };

  // Reads and deletes the transfer property in one request.
  fw::Result<std::unique_ptr<PropertyValue>> get_property(xcb_atom_t property, std::uint64_t cap) {
    using R = fw::Result<std::unique_ptr<PropertyValue>>;
    xcb_connection_t* conn = reader_.conn();
    const auto units = static_cast<std::uint32_t>(std::min<std::uint64_t>(cap / 4 + 1, UINT32_MAX));
    auto reply = wait_reply<xcb_get_property_reply_t>(
        conn, xcb_get_property(conn, 1, reader_.window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, units).sequence,
        Clock::now() + kServerReplyWait);
    if (!reply) {
      discard_reader();
      return R::fail(clipboard_text::unknown("could not read the transferred clipboard data"));
    }
    auto value = std::make_unique<PropertyValue>();
    value->type = reply->type;
    value->bytes_after = reply->bytes_after;
    const int length = xcb_get_property_value_length(reply.get());
    if (length > 0) value->data.assign(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
    return value;
  }

  fw::Result<std::optional<Received>> fail_transfer(const std::string& why) {
    discard_reader();
    return fw::Result<std::optional<Received>>::fail(clipboard_text::unknown(why));
  }

  bool gave_way() const { return interrupt_ && interrupt_->raised(); }

  // A write wants the lock: the transfer is dropped with the reader, and the
  // poll that asked reads again next time.
  fw::Result<std::optional<Received>> abandon_for_write() {
    discard_reader();
    return fw::Result<std::optional<Received>>::fail(kReadGaveWayText);
  }

  fw::Result<std::optional<Received>> fail_conversion() {
    discard_reader();
    return fw::Result<std::optional<Received>>::fail(clipboard_text::kConversionFailure);
  }

  // ---- owning ------------------------------------------------------------

  std::shared_ptr<const Content> published() const {
    std::lock_guard lock(content_mutex_);
    return content_;
  }

  // A real server time for SetSelectionOwner: append nothing to a property of
  // the reader's window and take the time of the resulting PropertyNotify.
  fw::Result<xcb_timestamp_t> server_time() {
    using R = fw::Result<xcb_timestamp_t>;
    if (auto error = ensure_reader(); !error) return R::fail(error.error());
    xcb_connection_t* conn = reader_.conn();
    const xcb_atom_t property = reader_.atoms.timestamp_property;
    xcb_change_property(conn, XCB_PROP_MODE_APPEND, reader_.window, property, XCB_ATOM_INTEGER, 32, 0, nullptr);
    auto event = wait_for_event(conn, Clock::now() + options_.owner_wait, [&](xcb_generic_event_t* e) {
      if (event_type(e) != XCB_PROPERTY_NOTIFY) return false;
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
      return p->window == reader_.window && p->atom == property;
    });
    // The reader stays: a late timestamp is harmless, and reconnecting to a
    // server that stopped answering would not return.
    if (!event) return R::fail(clipboard_text::unknown("the X server sent no timestamp"));
    return reinterpret_cast<xcb_property_notify_event_t*>(event.get())->time;
  }

  fw::Status take_ownership(Content content) {
    if (server_.broken()) return clipboard_text::unknown("the X connection is closed");
    auto time = server_time();
    if (!time) return time.error();
    auto next = std::make_shared<const Content>(std::move(content));
    if (watch_) watch_->bump();
    std::shared_ptr<const Content> previous;
    {
      std::lock_guard lock(content_mutex_);
      previous = std::exchange(content_, next);
      owned_since_ = time.value();
    }
    xcb_set_selection_owner(server_.conn(), server_.window, server_.atoms.clipboard, time.value());
    auto owner = query_owner(server_.conn(), server_.atoms.clipboard);
    wake_server();
    if (owner && owner.value() == server_.window) return fw::ok_status();
    {
      std::lock_guard lock(content_mutex_);
      if (content_ == next) content_ = previous;
    }
    if (!owner) return owner.error();
    return clipboard_text::kClipboardOccupied;
  }

  // ---- serving -------------------------------------------------------------

  void wake_server() {
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  }

  void serve() {
    xcb_connection_t* conn = server_.conn();
    while (!stopping_.load()) {
      while (xcb_generic_event_t* raw = xcb_poll_for_event(conn)) {
        XcbPtr<xcb_generic_event_t> event(raw);
        handle_event(event.get());
      }
      if (xcb_connection_has_error(conn)) return;
      expire_transfers();
      xcb_flush(conn);
      pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int timeout = transfers_.empty() ? -1 : 1000;
      ::poll(fds, 2, timeout);
      if (fds[1].revents & POLLIN) {
        std::uint64_t drained = 0;
        (void)!::read(wake_fd_, &drained, sizeof drained);
      }
    }
  }

  void handle_event(xcb_generic_event_t* event) {
    switch (event_type(event)) {
      case XCB_SELECTION_REQUEST:
        answer_request(*reinterpret_cast<xcb_selection_request_event_t*>(event));
        break;
      case XCB_SELECTION_CLEAR: {
        auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(event);
        if (clear->selection != server_.atoms.clipboard) break;
        // Another client took the selection, unless we took it back since.
        auto owner = query_owner(server_.conn(), server_.atoms.clipboard);
        if (owner && owner.value() != server_.window) {
          std::lock_guard lock(content_mutex_);
          content_.reset();
        }
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (notify->state == XCB_PROPERTY_DELETE) continue_transfer(notify->window, notify->atom);
        break;
      }
      default:
        break;  // errors of requests to vanished requestors end up here
    }
  }

  void answer_request(const xcb_selection_request_event_t& request) {
    const auto& a = server_.atoms;
    // Obsolete requestors name no property: the target doubles as one.
    const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
    const auto content = published();
    bool answered = false;
    if (request.selection == a.clipboard && content) answered = serve_target(request, property, content);
    send_selection_notify(server_.conn(), request, answered ? property : XCB_NONE);
    xcb_flush(server_.conn());
  }

  bool serve_target(const xcb_selection_request_event_t& request, xcb_atom_t property,
                    const std::shared_ptr<const Content>& shared) {
    const Content& content = *shared;
    // Views into the published content, which outlives any transfer using it.
    auto view = [&](const std::string& bytes) { return std::shared_ptr<const std::string>(shared, &bytes); };
    const auto& a = server_.atoms;
    const xcb_atom_t target = request.target;
    xcb_connection_t* conn = server_.conn();
    if (target == a.targets) {
      std::vector<xcb_atom_t> targets = {a.targets, a.timestamp};
      if (content.text) {
        targets.insert(targets.end(), {a.utf8_string, a.text_plain_utf8, XCB_ATOM_STRING, a.text, a.text_plain});
      }
      if (content.html) targets.push_back(a.text_html);
      if (content.png) targets.push_back(a.image_png);
      xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(targets.size()), targets.data());
      return true;
    }
    if (target == a.timestamp) {
      xcb_timestamp_t since;
      {
        std::lock_guard lock(content_mutex_);
        since = owned_since_;
      }
      xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER, 32, 1, &since);
      return true;
    }
    if (content.text && (target == a.utf8_string || target == a.text || target == a.text_plain_utf8)) {
      const xcb_atom_t type = target == a.text_plain_utf8 ? target : a.utf8_string;
      return send_data(request.requestor, property, type, view(*content.text));
    }
    if (content.text && (target == XCB_ATOM_STRING || target == a.text_plain)) {
      return send_data(request.requestor, property, target,
                       std::make_shared<const std::string>(utf8_to_latin1(*content.text)));
    }
    if (content.html && target == a.text_html) {
      return send_data(request.requestor, property, target, view(*content.html));
    }
    if (content.png && target == a.image_png) {
      return send_data(request.requestor, property, target, view(*content.png));
    }
    return false;
  }

  bool send_data(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                 std::shared_ptr<const std::string> data) {
    xcb_connection_t* conn = server_.conn();
    if (data->size() <= incr_chunk_) {
      xcb_change_property(conn, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                          static_cast<std::uint32_t>(data->size()), data->data());
      return true;
    }
    // Too big for one request: announce INCR and send chunks as the
    // requestor deletes the property.
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX));
    const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_change_window_attributes(conn, requestor, XCB_CW_EVENT_MASK, mask);
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, requestor, property, server_.atoms.incr, 32, 1, &size);
    transfers_[{requestor, property}] = OutgoingTransfer{std::move(data), type, 0, Clock::now()};
    return true;
  }

  void continue_transfer(xcb_window_t requestor, xcb_atom_t property) {
    auto it = transfers_.find({requestor, property});
    if (it == transfers_.end()) return;
    auto& transfer = it->second;
    xcb_connection_t* conn = server_.conn();
    const std::size_t left = transfer.data->size() - transfer.offset;
    const std::size_t chunk = std::min(left, incr_chunk_);
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, requestor, property, transfer.type, 8,
                        static_cast<std::uint32_t>(chunk), transfer.data->data() + transfer.offset);
    transfer.offset += chunk;
    transfer.last_progress = Clock::now();
    if (chunk == 0) end_transfer(it);  // the empty chunk just written ends it
  }

  void end_transfer(std::map<std::pair<xcb_window_t, xcb_atom_t>, OutgoingTransfer>::iterator it) {
    const xcb_window_t requestor = it->first.first;
    transfers_.erase(it);
    const bool still_used = std::any_of(transfers_.begin(), transfers_.end(),
                                        [&](const auto& entry) { return entry.first.first == requestor; });
    if (!still_used) {
      const std::uint32_t mask[] = {XCB_EVENT_MASK_NO_EVENT};
      xcb_change_window_attributes(server_.conn(), requestor, XCB_CW_EVENT_MASK, mask);
    }
  }

  void expire_transfers() {
    const auto now = Clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      auto next = std::next(it);
      if (now - it->second.last_progress > options_.incr_send_timeout) end_transfer(it);
      it = next;
    }
  }

  X11ClipboardOptions options_;
  Endpoint server_;                       // owns and serves; its events belong to the serving thread
  Endpoint reader_;                       // reads and timestamps; used under the component's busy lock
  std::shared_ptr<X11OwnerWatch> watch_;  // null: ownership is not watched
  std::shared_ptr<const ReadInterrupt> interrupt_;

  mutable std::mutex content_mutex_;
  std::shared_ptr<const Content> content_;  // null while we do not own the selection
  xcb_timestamp_t owned_since_ = XCB_CURRENT_TIME;

  std::string fingerprinted_png_;  // sha256 of the PNG last fingerprinted
  std::string fingerprinted_part_;
  // Long enough for the page's read after an announcement, short enough that
  // an owner changing its content without re-owning is read anew.
  static constexpr auto kKeptReadFor = std::chrono::seconds(3);
  std::optional<Kept<fw::Result<std::string>>>
      polled_text_;  // the last text read, until the poll's image read follows it
  std::optional<Kept<fw::Result<std::string>>> kept_text_;
  std::optional<Kept<ClipboardImage>> fingerprinted_pixels_;

  std::size_t incr_chunk_ = 256 * 1024;
  std::map<std::pair<xcb_window_t, xcb_atom_t>, OutgoingTransfer> transfers_;  // serving thread only
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread serve_thread_;
};

}  // namespace

fw::Result<std::unique_ptr<ClipboardBackend>> open_x11_clipboard(const X11ClipboardOptions& options) {
  auto clipboard = std::make_unique<X11Clipboard>(options);
  if (auto error = clipboard->open(); !error) return fw::Result<std::unique_ptr<ClipboardBackend>>::fail(error.error());
  return std::unique_ptr<ClipboardBackend>(std::move(clipboard));
}

}  // namespace quillory::x11
