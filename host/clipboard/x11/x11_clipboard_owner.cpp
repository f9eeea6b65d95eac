// Owning CLIPBOARD and serving other clients' requests for it.
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "clipboard/png_codec.h"
#include "clipboard/text_encoding.h"
#include "clipboard/x11/x11_clipboard_impl.h"

namespace quillory::x11::clipboard_impl {

fw::Status X11Clipboard::write_text(const std::string& text) {
  Content content;
  content.text = text;
  return take_ownership(std::move(content));
}

fw::Status X11Clipboard::write_html(const std::string& html, const std::optional<std::string>& alt_text) {
  Content content;
  content.html = html;
  content.text = alt_text;
  return take_ownership(std::move(content));
}

fw::Status X11Clipboard::write_image(const ClipboardImage& image) {
  auto png = encode_png(image);
  if (!png) return clipboard_text::kConversionFailure;
  Content content;
  content.png = std::string(png.value().begin(), png.value().end());
  content.image = image;
  return take_ownership(std::move(content));
}

fw::Status X11Clipboard::clear() {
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

std::shared_ptr<const Content> X11Clipboard::published() const {
  std::lock_guard lock(content_mutex_);
  return content_;
}

// A real server time for SetSelectionOwner: append nothing to a property of
// the reader's window and take the time of the resulting PropertyNotify.
fw::Result<xcb_timestamp_t> X11Clipboard::server_time() {
  using R = fw::Result<xcb_timestamp_t>;
  if (auto reader_ready = ensure_reader(); !reader_ready) return R::fail(reader_ready.error());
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

fw::Status X11Clipboard::take_ownership(Content content) {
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

void X11Clipboard::wake_server() {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

namespace {

// Events taken from the socket between two rounds of answers: under a flood
// the answers, the refusals and a stop still come often.
constexpr std::size_t kEventsPerRound = 1024;
// Refusals sent in a round that read its whole share: far fewer than the
// events read, so a flood is read faster than it is refused and another
// client's request, which waits behind it in the socket, is still reached at
// once. A round that found the socket drained pays more of what is owed.
constexpr std::size_t kRefusalsPerBusyRound = 64;
constexpr std::size_t kRefusalsPerQuietRound = 4096;
// Kinds of refused request counted apart; a flood varying its requests
// beyond this is refused at once.
constexpr std::size_t kMaxOwedRefusalKinds = 4096;

}  // namespace

void X11Clipboard::serve() {
  xcb_connection_t* conn = server_.conn();
  while (!stopping_.load()) {
    // What xcb already holds (read while a request of ours waited to be
    // written) first, then the socket, a bounded share in all: each refusal
    // sent may read more in, and the queued answers must still come.
    std::size_t read = 0;
    for (; read < kEventsPerRound; ++read) {
      XcbPtr<xcb_generic_event_t> event(xcb_poll_for_queued_event(conn));
      if (!event) event.reset(xcb_poll_for_event(conn));
      if (!event) break;
      handle_event(event.get());
    }
    if (xcb_connection_has_error(conn)) return;
    answer_queued();
    send_owed_refusals(read == kEventsPerRound ? kRefusalsPerBusyRound : kRefusalsPerQuietRound);
    expire_transfers();
    xcb_flush(conn);
    if (read == kEventsPerRound || !owed_refusals_.empty()) continue;  // more is waiting
    if (options_.before_serving_wait) options_.before_serving_wait();
    pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int timeout = transfers_.empty() ? -1 : 1000;
    ::poll(fds, 2, timeout);
    if (fds[1].revents & POLLIN) {
      std::uint64_t drained = 0;
      (void)!::read(wake_fd_, &drained, sizeof drained);
    }
  }
}

void X11Clipboard::count(std::atomic<std::uint64_t> X11ServingStats::*field) const {
  if (options_.serving_stats) ++((*options_.serving_stats).*field);
}

void X11Clipboard::handle_event(xcb_generic_event_t* event) {
  switch (event_type(event)) {
    case XCB_SELECTION_REQUEST:
      take_request(*reinterpret_cast<xcb_selection_request_event_t*>(event));
      break;
    case XCB_SELECTION_CLEAR: {
      auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(event);
      if (clear->selection != server_.atoms.clipboard) break;
      // Another client took the selection, unless we took it back since.
      // What was asked of us before is answered from what we held.
      answer_queued();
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

void X11Clipboard::take_request(const xcb_selection_request_event_t& request) {
  count(&X11ServingStats::taken);
  // Every window of one client shares the bits outside the resource-id mask.
  const std::uint32_t client = request.requestor & ~xcb_get_setup(server_.conn())->resource_id_mask;
  auto asking = queued_.try_emplace(client).first;
  asking->second.push_back(request);
  ++queued_count_;
  if (asking->second.size() > kMaxQueuedRequestsPerClient) {
    refuse_newest(asking);
  } else if (queued_count_ > kMaxQueuedRequests) {
    // The longest queue gives way; a tie spares the client just taken in.
    auto longest = std::max_element(queued_.begin(), queued_.end(), [&](const auto& a, const auto& b) {
      if (a.second.size() != b.second.size()) return a.second.size() < b.second.size();
      return a.first == client && b.first != client;
    });
    refuse_newest(longest);
  }
  if (auto& stats = options_.serving_stats; stats && stats->queued_peak.load() < queued_count_) {
    stats->queued_peak.store(queued_count_);
  }
}

void X11Clipboard::refuse_newest(std::map<std::uint32_t, std::deque<xcb_selection_request_event_t>>::iterator queue) {
  const auto refused = queue->second.back();
  queue->second.pop_back();
  --queued_count_;
  if (queue->second.empty()) queued_.erase(queue);
  owe_refusal(refused);
}

void X11Clipboard::owe_refusal(const xcb_selection_request_event_t& request) {
  count(&X11ServingStats::refused);
  const RefusalKind kind{request.requestor, request.selection, request.target, request.property};
  auto it = owed_refusals_.find(kind);
  if (it == owed_refusals_.end()) {
    if (owed_refusals_.size() >= kMaxOwedRefusalKinds) return send_selection_notify(server_.conn(), request, XCB_NONE);
    it = owed_refusals_.emplace(kind, OwedRefusal{request, 0}).first;
  }
  it->second.request = request;
  ++it->second.count;
}

void X11Clipboard::send_owed_refusals(std::size_t most) {
  for (std::size_t sent = 0; sent < most && !owed_refusals_.empty(); ++sent) {
    auto it = owed_refusals_.lower_bound(next_refusal_);
    if (it == owed_refusals_.end()) it = owed_refusals_.begin();
    send_selection_notify(server_.conn(), it->second.request, XCB_NONE);
    auto next = std::next(it);
    next_refusal_ = next == owed_refusals_.end() ? RefusalKind{} : next->first;
    if (--it->second.count == 0) owed_refusals_.erase(it);
  }
}

void X11Clipboard::answer_queued() {
  while (!queued_.empty()) {
    for (auto it = queued_.begin(); it != queued_.end();) {
      const auto request = it->second.front();
      it->second.pop_front();
      --queued_count_;
      it = it->second.empty() ? queued_.erase(it) : std::next(it);
      answer_request(request);
    }
  }
}

void X11Clipboard::answer_request(const xcb_selection_request_event_t& request) {
  const auto& a = server_.atoms;
  // Obsolete requestors name no property: the target doubles as one.
  const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
  const auto content = published();
  bool answered = false;
  if (request.selection == a.clipboard && content) answered = serve_target(request, property, content);
  send_selection_notify(server_.conn(), request, answered ? property : XCB_NONE);
  count(&X11ServingStats::answered);
}

bool X11Clipboard::serve_target(const xcb_selection_request_event_t& request, xcb_atom_t property,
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

bool X11Clipboard::send_data(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                             std::shared_ptr<const std::string> data) {
  xcb_connection_t* conn = server_.conn();
  if (data->size() <= incr_chunk_) {
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                        static_cast<std::uint32_t>(data->size()), data->data());
    return true;
  }
  // Too big for one request: announce INCR and send chunks as the
  // requestor deletes the property; refused to a requestor with enough going.
  const auto first = transfers_.lower_bound({requestor, 0});
  const auto going = std::distance(first, transfers_.upper_bound({requestor, std::numeric_limits<xcb_atom_t>::max()}));
  if (going >= static_cast<std::ptrdiff_t>(kMaxTransfersPerRequestor) && !transfers_.count({requestor, property})) {
    return false;
  }
  const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX));
  const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_change_window_attributes(conn, requestor, XCB_CW_EVENT_MASK, mask);
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, requestor, property, server_.atoms.incr, 32, 1, &size);
  transfers_[{requestor, property}] = OutgoingTransfer{std::move(data), type, 0, Clock::now()};
  return true;
}

void X11Clipboard::continue_transfer(xcb_window_t requestor, xcb_atom_t property) {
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

void X11Clipboard::end_transfer(std::map<std::pair<xcb_window_t, xcb_atom_t>, OutgoingTransfer>::iterator it) {
  const xcb_window_t requestor = it->first.first;
  transfers_.erase(it);
  const bool still_used = std::any_of(transfers_.begin(), transfers_.end(),
                                      [&](const auto& entry) { return entry.first.first == requestor; });
  if (!still_used) {
    const std::uint32_t mask[] = {XCB_EVENT_MASK_NO_EVENT};
    xcb_change_window_attributes(server_.conn(), requestor, XCB_CW_EVENT_MASK, mask);
  }
}

void X11Clipboard::expire_transfers() {
  const auto now = Clock::now();
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    auto next = std::next(it);
    if (now - it->second.last_progress > options_.incr_send_timeout) end_transfer(it);
    it = next;
  }
}

}  // namespace quillory::x11::clipboard_impl
