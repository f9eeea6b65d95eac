#pragma once
#include <string>

#include "framework/component.h"

namespace fw {

// Component "thumbnail": "data_url" {rid} answers the thumbnail the creator of
// an image resource made (fw::Image::thumbnail_png) as a PNG data URL, so a
// page that needs only a preview, the file and the digest never takes the
// full-size pixels. Refused when the image has none, or when its pixels are
// not exactly width × height × 4 bytes (the page may then count on that length).
class ThumbnailComponent : public Component {
 public:
  ThumbnailComponent();
  std::string name() const override { return "thumbnail"; }
};

}  // namespace fw
