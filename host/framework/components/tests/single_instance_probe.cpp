// A minimal application for the second-launch test: the first instance
// writes "<file>.ready" once set up, then records the first hand-over it
// receives (one argument a line, the working directory last) and exits.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "framework/app.h"
#include "framework/components/single_instance.h"

int main(int argc, char** argv) {
  const char* out = std::getenv("FWC_PROBE_OUT");
  if (!out) return 2;
  const std::string file = out;

  fw::AppConfig config;
  config.identifier = "org.example.FwcSingleInstanceProbe";
  config.product_name = "Probe";
  fw::AppBuilder builder;
  builder.component(std::make_unique<fw::SingleInstance>(
      [file](fw::App& app, const std::vector<std::string>& args, const std::string& cwd) {
        std::ofstream f(file);
        for (const auto& a : args) f << a << "\n";
        f << cwd << "\n";
        f.close();
        app.exit(0);
      }));
  builder.setup([file](fw::App&) { std::ofstream(file + ".ready") << "ready\n"; });
  auto app = builder.build(std::move(config), argc, argv);
  if (!app) return 101;
  return fw::run(*app.value(), [](fw::App&, fw::RunEvent&) {});
}
