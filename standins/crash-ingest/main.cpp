// crash-ingest-standin --port N --key K [--out events.jsonl]
// Serves the crash-report ingest on 127.0.0.1 until SIGINT or SIGTERM and
// appends one JSON line per received event (summary and whole payload) to the
// output file.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "ingest_standin.h"

int main(int argc, char** argv) {
  int port = 0;
  std::string key;
  std::string out_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << arg << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") port = std::atoi(next().c_str());
    else if (arg == "--key") key = next();
    else if (arg == "--out") out_path = next();
    else {
      std::cerr << "usage: crash-ingest-standin --port N --key K [--out file.jsonl]\n";
      return 2;
    }
  }
  if (key.empty() || port < 0 || port > 65535) {
    std::cerr << "usage: crash-ingest-standin --port N --key K [--out file.jsonl]\n";
    return 2;
  }

  // Block the stop signals before any thread starts so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::ofstream out;
  std::mutex out_mutex;
  if (!out_path.empty()) {
    out.open(out_path, std::ios::app);
    if (!out) {
      std::cerr << "cannot open " << out_path << "\n";
      return 1;
    }
  }

  quillory::standins::CrashIngestStandin standin(key);
  standin.on_event([&](const quillory::standins::RecordedEvent& event) {
    if (!out.is_open()) return;
    std::lock_guard lock(out_mutex);
    out << event.to_json().dump() << "\n";
    out.flush();
  });
  auto bound = standin.start(port);
  if (!bound) {
    std::cerr << "cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::cout << "crash-ingest-standin listening on 127.0.0.1:" << *bound << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  standin.stop();
  return 0;
}
