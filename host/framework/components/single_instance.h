#pragma once
#include <functional>
#include <string>
#include <vector>

#include "framework/component.h"

namespace fw {

// Component "single-instance": a second launch of the application hands its
// arguments and working directory to the running instance, which passes them
// to the callback on the main thread; the second process then exits 0.
class SingleInstance : public Component {
 public:
  using Callback = std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

  explicit SingleInstance(Callback callback) : callback_(std::move(callback)) {}
  std::string name() const override { return "single-instance"; }
  void setup(App& app) override;

 private:
  Callback callback_;
};

}  // namespace fw
