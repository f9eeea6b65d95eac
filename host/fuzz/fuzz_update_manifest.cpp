// The update manifest as an endpoint serves it (through a loopback server, as
// the updater reads it), and the minisign key and signature texts.
// Byte 0 picks: 0 manifest, 1 public key, 2 signature over a fixed file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "framework/components/updater.h"

namespace {

struct LoopbackServer {
  int listener = -1;
  int port = 0;
  std::mutex mu;
  std::string body;

  LoopbackServer() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      __builtin_trap();
    }
    port = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    for (;;) {
      const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard lock(mu);
        reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
      }
      for (std::size_t off = 0; off < reply.size();) {
        const ssize_t n = write(conn, reply.data() + off, reply.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      close(conn);
    }
  }
};

std::string read_text(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const std::string pubkey = read_text(FUZZ_UPDATER_KEY);
  switch (data[0] % 3) {
    case 0: {
      static LoopbackServer server;
      {
        std::lock_guard lock(server.mu);
        server.body = text;
      }
      fw::UpdaterOptions options;
      options.endpoints = {"http://127.0.0.1:" + std::to_string(server.port) + "/latest.json"};
      options.pubkey = pubkey;
      options.current_version = "0.4.2";
      options.target = "linux-x86_64";
      fw::Updater updater(options);
      auto update = updater.check();
      if (update && update.value()) {
        auto remote = fw::SemVer::parse(update.value()->version);
        auto current = fw::SemVer::parse("0.4.2");
        if (!remote || fw::compare(*remote, *current) <= 0) __builtin_trap();
      }
      break;
    }
    case 1:
      (void)fw::parse_minisign_public_key(text);
      (void)fw::SemVer::parse(text);
      break;
    default: {
      static const auto key = fw::parse_minisign_public_key(pubkey);
      if (!key) __builtin_trap();
      (void)fw::verify_minisign(key.value(), text, "package bytes");
      break;
    }
  }
  return 0;
}
