#pragma once
// The CLIPBOARD client's parts, shared by its reader, its owner and its
// set-up; nothing outside host/clipboard/x11 includes this.
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "clipboard/backend.h"
#include "clipboard/png_codec.h"
#include "clipboard/selection_reply.h"
#include "clipboard/x11/connection.h"
#include "clipboard/x11/x11_clipboard.h"
#include "framework/result.h"

namespace quillory::x11::clipboard_impl {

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

fw::Status open_endpoint(Endpoint& endpoint, const std::optional<std::string>& display);

inline std::uint8_t event_type(const xcb_generic_event_t* event) { return event->response_type & 0x7f; }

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
  ~X11OwnerWatch() override;
  X11OwnerWatch(const X11OwnerWatch&) = delete;
  X11OwnerWatch& operator=(const X11OwnerWatch&) = delete;
  bool open(const std::optional<std::string>& display);
  std::optional<std::uint64_t> changes() override;
  std::optional<std::uint64_t> changes(const ReadInterrupt* interrupt);
  void on_change(std::function<void()> wake) override;
  std::uint64_t count() const;
  void bump();

 private:
  void poke();
  void take_notifications();
  void take_reply();
  void wake();
  void listen();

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
  ~X11Clipboard() override;
  fw::Status open();
  std::shared_ptr<OwnerWatch> owner_watch() override;
  void watch_read_interrupt(std::shared_ptr<const ReadInterrupt> interrupt) override;
  fw::Result<std::string> read_text() override;
  fw::Result<std::string> read_text_from_owner();
  bool may_offer_text(Clock::time_point deadline);
  fw::Result<ClipboardImage> read_image() override;
  // `stream`, when given, was fed the owner's transfer as it arrived.
  static fw::Result<ClipboardImage> decode_owner_png(const std::string& data, PngStreamDecoder* stream);
  fw::Result<std::string> read_image_fingerprint() override;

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
  fw::Status write_text(const std::string& text) override;
  fw::Status write_html(const std::string& html, const std::optional<std::string>& alt_text) override;
  fw::Status write_image(const ClipboardImage& image) override;
  fw::Status clear() override;

 private:
  // ---- reading -----------------------------------------------------------

  // The PNG bytes on the clipboard, or our own published image.
  using PngSource = std::variant<std::string, std::shared_ptr<const Content>>;
  // An owner's PNG that comes in pieces is fed to `stream`, when given, as they arrive.
  fw::Result<PngSource> read_png(PngStreamDecoder* stream);
  static fw::Result<xcb_window_t> query_owner(xcb_connection_t* conn, xcb_atom_t selection,
                                              const ReadInterrupt* interrupt = nullptr);
  fw::Status ensure_reader();
  void discard_reader();
  fw::Result<xcb_window_t> current_owner();
  fw::Result<std::optional<Received>> convert(xcb_atom_t target, ReadLimit limit, Clock::time_point deadline,
                                              PngStreamDecoder* stream = nullptr);

  struct PropertyValue {
    xcb_atom_t type = XCB_NONE;
    std::string data;
    std::uint32_t bytes_after = 0;
  };
  fw::Result<std::unique_ptr<PropertyValue>> get_property(xcb_atom_t property, std::uint64_t cap);
  fw::Result<std::optional<Received>> fail_transfer(const std::string& why);
  bool gave_way() const;
  fw::Result<std::optional<Received>> abandon_for_write();
  fw::Result<std::optional<Received>> fail_conversion();

  // ---- owning ------------------------------------------------------------

  std::shared_ptr<const Content> published() const;
  fw::Result<xcb_timestamp_t> server_time();
  fw::Status take_ownership(Content content);

  // ---- serving -------------------------------------------------------------

  void wake_server();
  void serve();
  // Takes what the X server sent: requests join their client's queue.
  void handle_event(xcb_generic_event_t* event);
  void take_request(const xcb_selection_request_event_t& request);
  // Takes the newest request of that client's queue out and owes it a refusal.
  void refuse_newest(std::map<std::uint32_t, std::deque<xcb_selection_request_event_t>>::iterator queue);
  void owe_refusal(const xcb_selection_request_event_t& request);
  // At most `most` of the refusals owed, one of each kind of request in turn.
  void send_owed_refusals(std::size_t most);
  // Every request waiting, one of each client in turn.
  void answer_queued();
  void answer_request(const xcb_selection_request_event_t& request);
  void count(std::atomic<std::uint64_t> X11ServingStats::*field) const;
  bool serve_target(const xcb_selection_request_event_t& request, xcb_atom_t property,
                    const std::shared_ptr<const Content>& shared);
  bool send_data(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, std::shared_ptr<const std::string> data);
  void continue_transfer(xcb_window_t requestor, xcb_atom_t property);
  void end_transfer(std::map<std::pair<xcb_window_t, xcb_atom_t>, OutgoingTransfer>::iterator it);
  void expire_transfers();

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
  // Requests not answered yet, per client (its resource-id base) in the
  // order they came; serving thread only.
  std::map<std::uint32_t, std::deque<xcb_selection_request_event_t>> queued_;
  std::size_t queued_count_ = 0;
  // Refusals not sent yet, counted per kind of request (requestor, selection,
  // target, property; the latest request's time), so that a flood owes them
  // in bounded memory and its reading never waits on its answers.
  struct OwedRefusal {
    xcb_selection_request_event_t request;
    std::uint64_t count = 0;
  };
  using RefusalKind = std::tuple<xcb_window_t, xcb_atom_t, xcb_atom_t, xcb_atom_t>;
  std::map<RefusalKind, OwedRefusal> owed_refusals_;
  RefusalKind next_refusal_{};
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread serve_thread_;
};

}  // namespace quillory::x11::clipboard_impl
