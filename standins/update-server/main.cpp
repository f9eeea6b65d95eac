// update-server: local stand-in for the update service.
//   update-server [--host H] [--port N] [--version V] [--notes T] [--target T]
//                 [--executable FILE | --package FILE | --dir DIR] [--seed-hex HEX]
//                 [--no-update | --tamper | --bad-signature | --slow MS | --broken]
//                 [--cert-file FILE]
//   update-server --print-pubkey [--seed-hex HEX]
// --executable wraps FILE into the package; --package serves FILE as it is;
// --dir serves DIR under /releases/ (a release made by scripts/package).
// --cert-file: where the server's certificate (made at start) is written for
// clients to trust; without it, a line "certificate <file>" names one.
// Prints "listening <base url>" once ready; stops on SIGINT/SIGTERM.
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "update_server.h"

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", seed = standin::kDefaultSeedHex;
  int port = 0;
  std::string cert_file;
  bool print_pubkey = false;
  standin::Release release;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--host") host = value();
    else if (a == "--port") port = std::stoi(value());
    else if (a == "--version") release.version = value();
    else if (a == "--notes") release.notes = value();
    else if (a == "--target") release.target = value();
    else if (a == "--seed-hex") seed = value();
    else if (a == "--dir") release.directory = value();
    else if (a == "--cert-file") cert_file = value();
    else if (a == "--tamper") release.fault = standin::Fault::tamper;
    else if (a == "--bad-signature") release.fault = standin::Fault::bad_signature;
    else if (a == "--broken") release.fault = standin::Fault::broken;
    else if (a == "--slow") {
      release.fault = standin::Fault::slow;
      release.slow_pause = std::chrono::milliseconds(std::stoi(value()));
    } else if (a == "--no-update") release.no_update = true;
    else if (a == "--print-pubkey") print_pubkey = true;
    else if (a == "--package" || a == "--executable") {
      std::ifstream in(value(), std::ios::binary);
      if (!in) {
        std::cerr << "cannot read " << argv[i] << "\n";
        return 2;
      }
      std::stringstream buf;
      buf << in.rdbuf();
      (a == "--package" ? release.package : release.executable) = buf.str();
    } else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  standin::SigningKey key = standin::key_from_seed_hex(seed);
  if (print_pubkey) {
    std::cout << standin::public_key_setting(key) << std::endl;
    return 0;
  }
  // Blocked before the server's threads exist, so they inherit the mask and
  // a stop signal can only be taken here: one landing on a server thread, or
  // between a flag check and pause(), left the process running for good.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  standin::UpdateServer server(key, release);
  if (server.start(host, port) < 0) {
    std::cerr << "cannot listen on " << host << ":" << port << "\n";
    return 1;
  }
  if (cert_file.empty()) {
    std::cout << "certificate " << server.certificate_path() << std::endl;
  } else {
    std::ofstream(cert_file) << server.certificate_pem();
  }
  std::cout << "listening " << server.base_url() << std::endl;
  int taken = 0;
  sigwait(&stop_signals, &taken);
  server.stop();
  return 0;
}
