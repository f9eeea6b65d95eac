// Reading other clients' CLIPBOARD: conversions, INCR transfers, TARGETS.
#include <cstring>
#include <initializer_list>

#include "clipboard/fingerprint.h"
#include "clipboard/png_codec.h"
#include "clipboard/text_encoding.h"
#include "clipboard/x11/x11_clipboard_impl.h"

namespace quillory::x11::clipboard_impl {

// The poller reads the text and then the picture; the page, told of the
// change, reads the picture and then the text: while nobody has taken the
// clipboard since, that read takes the poll's answer (a text, or none) once
// instead of asking an image owner for text it does not have again. Only a
// text read followed by the poll's image read counts as the poll's.
fw::Result<std::string> X11Clipboard::read_text() {
  if (auto kept = take_if_unchanged(kept_text_)) return std::move(*kept);
  auto text = read_text_from_owner();
  const bool none = !text && text.error() == clipboard_text::kContentNotAvailable;
  if (watch_ && (text || none)) polled_text_ = Kept<fw::Result<std::string>>{text, watch_->count(), Clock::now()};
  else polled_text_.reset();
  return text;
}

fw::Result<std::string> X11Clipboard::read_text_from_owner() {
  using R = fw::Result<std::string>;
  auto owner = current_owner();
  if (!owner) return R::fail(owner.error());
  if (owner.value() == XCB_NONE) return R::fail(clipboard_text::kContentNotAvailable, clipboard_kind::kNoContent);
  if (owner.value() == server_.window) {
    auto content = published();
    if (content && content->text) return *content->text;
    return R::fail(clipboard_text::kContentNotAvailable, clipboard_kind::kNoContent);
  }
  const auto& a = reader_.atoms;
  const auto deadline = Clock::now() + options_.transfer_deadline;
  for (xcb_atom_t target : std::initializer_list<xcb_atom_t>{a.utf8_string, a.text_plain_utf8, XCB_ATOM_STRING}) {
    auto received = convert(target, ReadLimit::Text, deadline);
    if (!received) return R::fail(received.error(), received.kind());
    if (!received.value()) continue;  // the owner does not offer this target
    auto& value = *received.value();
    // Some owners answer every target with their one format (an image
    // holder sends PNG bytes for UTF8_STRING): that is not text.
    const auto type = value.type == XCB_ATOM_STRING ? TextReplyType::Latin1
                      : value.type == a.utf8_string || value.type == a.text_plain_utf8 || value.type == a.text_plain ||
                              value.type == a.text
                          ? TextReplyType::Utf8
                          : TextReplyType::Other;
    if (auto text = text_from_reply(type, value.data)) return std::move(*text);
    // The next text target would cost another transfer of the same picture
    // unless the owner's targets show it has text at all.
    if (type == TextReplyType::Other && !may_offer_text(deadline)) break;
  }
  return R::fail(clipboard_text::kContentNotAvailable, clipboard_kind::kNoContent);
}

// False when the owner's TARGETS list no text target, or it answers TARGETS
// with the same non-text data as everything else; true when unsure.
bool X11Clipboard::may_offer_text(Clock::time_point deadline) {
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

fw::Result<ClipboardImage> X11Clipboard::read_image() {
  using R = fw::Result<ClipboardImage>;
  if (auto kept = take_if_unchanged(fingerprinted_pixels_)) return std::move(*kept);
  PngStreamDecoder stream(PixelDigest::Sha256);
  auto png = read_png(&stream);
  if (!png) return R::fail(png.error(), png.kind());
  if (auto* own = std::get_if<std::shared_ptr<const Content>>(&png.value())) {
    ClipboardImage image = *(*own)->image;
    if ((*own)->png)
      image.png = std::make_shared<const std::vector<std::uint8_t>>((*own)->png->begin(), (*own)->png->end());
    return image;
  }
  return decode_owner_png(std::get<std::string>(png.value()), &stream);
}

// The owner's PNG decoded with the digest of its pixels, carrying the file
// itself where it holds exactly these pixels: no need to encode them again.
fw::Result<ClipboardImage> X11Clipboard::decode_owner_png(const std::string& data, PngStreamDecoder* stream) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  auto image = stream ? stream->finish(bytes, data.size()) : decode_png(bytes, data.size(), PixelDigest::Sha256);
  if (!image)
    return fw::Result<ClipboardImage>::fail(clipboard_text::kConversionFailure, clipboard_kind::kUnconvertible);
  if (auto same = png_of_same_pixels(bytes, data.size())) {
    image.value().png = std::make_shared<const std::vector<std::uint8_t>>(std::move(*same));
  }
  return image;
}

// The poller asks every few seconds while the same picture sits on the
// clipboard: identical PNG bytes decode to identical pixels, so their
// fingerprint is kept and the decode skipped.
fw::Result<std::string> X11Clipboard::read_image_fingerprint() {
  using R = fw::Result<std::string>;
  // The text read just before was the poll's: kept for the page's read.
  kept_text_ = std::move(polled_text_);
  polled_text_.reset();
  // Not decoded while it arrives: a poll that finds the picture it
  // fingerprinted last skips the decode, where a decode begun early would
  // have spent the CPU and the pixels' memory for nothing.
  auto png = read_png(nullptr);
  if (!png) return R::fail(png.error(), png.kind());
  if (auto* own = std::get_if<std::shared_ptr<const Content>>(&png.value())) {
    const auto& image = *(*own)->image;
    return image_fingerprint_part(image.width, image.height, image.rgba.data(), image.rgba.size());
  }
  const auto& data = std::get<std::string>(png.value());
  const auto key = sha256_hex(data);
  if (key == fingerprinted_png_) return fingerprinted_part_;
  auto image = decode_owner_png(data, nullptr);
  if (!image) return R::fail(image.error(), image.kind());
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

fw::Result<X11Clipboard::PngSource> X11Clipboard::read_png(PngStreamDecoder* stream) {
  using R = fw::Result<PngSource>;
  auto owner = current_owner();
  if (!owner) return R::fail(owner.error());
  if (owner.value() == XCB_NONE) return R::fail(clipboard_text::kContentNotAvailable, clipboard_kind::kNoContent);
  if (owner.value() == server_.window) {
    auto content = published();
    if (content && content->image) return PngSource(std::move(content));
    return R::fail(clipboard_text::kContentNotAvailable, clipboard_kind::kNoContent);
  }
  auto received = convert(reader_.atoms.image_png, ReadLimit::Png, Clock::now() + options_.transfer_deadline, stream);
  if (!received) return R::fail(received.error(), received.kind());
  if (!received.value()) return R::fail(clipboard_text::kContentNotAvailable, clipboard_kind::kNoContent);
  return PngSource(std::move(received.value()->data));
}

// The reader is reopened after any transfer that did not end cleanly, so a
// late answer from a slow owner can never be taken for the next one. Not
// while the server does not answer: connecting would wait on it unbounded.
fw::Status X11Clipboard::ensure_reader() {
  if (!reader_.broken()) return fw::ok_status();
  reader_.close();
  xcb_connection_t* conn = server_.conn();
  const bool answered =
      !server_.broken() && wait_reply<xcb_get_input_focus_reply_t>(conn, xcb_get_input_focus(conn).sequence,
                                                                   Clock::now() + kServerReplyWait, interrupt_.get());
  // Waiting for the reply read the serving connection's socket: whatever
  // requests came with it wait in xcb's queue, where the serving thread,
  // asleep on the socket, looks only once woken.
  wake_server();
  if (!answered) return clipboard_text::unknown("the X server did not answer");
  return open_endpoint(reader_, options_.display);
}

void X11Clipboard::discard_reader() { reader_.close(); }

// A query that went unanswered keeps the reader: its reply is discarded,
// and reconnecting to a server that stopped answering would not return.
fw::Result<xcb_window_t> X11Clipboard::current_owner() {
  if (auto reader_ready = ensure_reader(); !reader_ready) return fw::Result<xcb_window_t>::fail(reader_ready.error());
  return query_owner(reader_.conn(), reader_.atoms.clipboard, interrupt_.get());
}

// `deadline` bounds the whole transfer; each answer must also come within
// owner_wait of the previous one.
fw::Result<std::optional<Received>> X11Clipboard::convert(xcb_atom_t target, ReadLimit limit,
                                                          Clock::time_point deadline, PngStreamDecoder* stream) {
  using R = fw::Result<std::optional<Received>>;
  if (auto reader_ready = ensure_reader(); !reader_ready) return R::fail(reader_ready.error());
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
        if (stream) stream->feed(piece.data);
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

// Reads and deletes the transfer property in one request.
fw::Result<std::unique_ptr<X11Clipboard::PropertyValue>> X11Clipboard::get_property(xcb_atom_t property,
                                                                                    std::uint64_t cap) {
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

fw::Result<std::optional<Received>> X11Clipboard::fail_transfer(const std::string& why) {
  discard_reader();
  return fw::Result<std::optional<Received>>::fail(clipboard_text::unknown(why));
}

bool X11Clipboard::gave_way() const { return interrupt_ && interrupt_->raised(); }

// A write wants the lock: the transfer is dropped with the reader, and the
// poll that asked reads again next time.
fw::Result<std::optional<Received>> X11Clipboard::abandon_for_write() {
  discard_reader();
  return fw::Result<std::optional<Received>>::fail(kReadGaveWayText);
}

fw::Result<std::optional<Received>> X11Clipboard::fail_conversion() {
  discard_reader();
  return fw::Result<std::optional<Received>>::fail(clipboard_text::kConversionFailure, clipboard_kind::kUnconvertible);
}

}  // namespace quillory::x11::clipboard_impl
