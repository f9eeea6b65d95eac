// The app scheme: serves the page's assets and the dynamic routes
// (App::add_route) to the web view.
#include <libsoup/soup.h>

#include "framework/app_impl.h"
#include "framework/components/log.h"

namespace fw::detail {
namespace {

std::shared_ptr<spdlog::logger> log() { return fw::log::logger("fw"); }

// Answers the request from a copy of the body: g_bytes_new copies, so r may go away once this
// returns even if the stream is read later. The objects that still need the response, stream and
// bytes hold their own references, so the ones made here are dropped at the end.
void finish(WebKitURISchemeRequest* request, const AssetResponse& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  if (!r.mime.empty()) webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

AssetResponse not_found() {
  AssetResponse r;
  r.status = 404;
  r.mime = "text/plain";
  return r;
}

}  // namespace

void AppImpl::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // ENCODED_PATH leaves the path escaped, so it is decoded just once, below: "/a%2520b" becomes
  // "/a%20b", not "/a b".
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
  if (!parsed || g_strcmp0(g_uri_get_host(parsed), "localhost") != 0) {
    if (parsed) g_uri_unref(parsed);
    finish(request, not_found());
    return;
  }
  gchar* decoded = g_uri_unescape_string(g_uri_get_path(parsed), nullptr);
  g_uri_unref(parsed);
  // Null for a malformed escape such as %zz, and for %00, which a C string cannot hold.
  if (!decoded) {
    finish(request, not_found());
    return;
  }
  std::string path = decoded;
  g_free(decoded);
  if (path.empty()) path = "/";

  std::optional<AssetResponse> response;
  bool routed = false;
  {
    // Copied under the lock and called after its release, so a slow handler does not hold
    // routes_mu_.
    AssetResolver handler;
    {
      std::lock_guard lock(routes_mu_);
      for (const auto& [prefix, h] : routes_) {
        // The slashes make the prefix match a whole segment: "fw-resource" takes "/fw-resource/7"
        // but not "/fw-resources/7". The first match in list order wins.
        const std::string p = "/" + prefix + "/";
        if (path.compare(0, p.size(), p) == 0) {
          handler = h;
          break;
        }
      }
    }
    if (handler) {
      // Set before the call, so a route that throws or has no answer ends in a 404 and the assets
      // are not asked.
      routed = true;
      try {
        response = handler(path);
      } catch (const std::exception& e) {
        log()->error("route for {} failed: {}", path, e.what());
      }
    }
  }
  if (!routed && config_.assets) response = config_.assets(path);
  finish(request, response ? *response : not_found());
}

}  // namespace fw::detail
