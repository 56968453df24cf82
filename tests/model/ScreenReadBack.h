// What reaches an X server's screen, read back from the server: the view-model tests on the
// namespaces' cable hold it against the Host's still picture.
#pragma once

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/link/Message.h"
#include "tests/model/CableHost.h"
#include "viewer/render/AspectFit.h"

namespace olvani::testing {

// The X server's own view of its screen: blue, green, red and 255 per pixel.
class XScreen {
 public:
  XScreen() {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_) == 0) root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  }
  ~XScreen() { xcb_disconnect(connection_); }
  bool ok() const { return root_ != nullptr; }
  int width() const { return root_->width_in_pixels; }
  int height() const { return root_->height_in_pixels; }

  std::optional<std::pair<int, int>> pointer() {
    xcb_query_pointer_reply_t* reply =
        xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_->root), nullptr);
    if (!reply) return std::nullopt;
    std::pair<int, int> at{reply->root_x, reply->root_y};
    std::free(reply);
    return at;
  }

  std::vector<std::uint32_t> capture() {
    auto cookie = xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_->root, 0, 0, root_->width_in_pixels,
                                root_->height_in_pixels, ~0u);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(connection_, cookie, nullptr);
    std::vector<std::uint32_t> pixels;
    if (!reply) return pixels;
    const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(reply));
    pixels.assign(data, data + xcb_get_image_data_length(reply) / 4);
    for (auto& pixel : pixels) pixel |= 0xFF000000u;
    std::free(reply);
    return pixels;
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* root_ = nullptr;
};

// The panel the Viewer announces on each screen size the program runs on: a panel the Host
// streams to, the smallest that covers the screen.
inline PanelSize announcedFor(int width, int height) {
  if (width == 4096 && height == 2304) return PanelSize::retina4K;
  if (width == 1920 && height == 1080) return PanelSize::retina4K;
  if (width == 2560 && height == 1600) return PanelSize::retina4K;
  ADD_FAILURE() << "no expectation for a screen of " << width << " x " << height;
  return {};
}

// The first pixel that differs from what the screen should show: the Host's picture scaled into
// its fitted place (within a small tolerance; exactly at the picture's own size), black around it.
inline std::optional<std::string> difference(const std::vector<std::uint32_t>& shown, int width, int height,
                                             PanelSize panel) {
  if (shown.size() != std::size_t(width) * height) return "a screen of " + std::to_string(shown.size()) + " pixels";
  const PictureViewport fit = pixelFit(width, height, panel.width, panel.height);
  const double sx = fit.width / panel.width, sy = fit.height / panel.height;
  const bool ownSize = fit.width == panel.width && fit.height == panel.height;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t got = shown[std::size_t(y) * width + x];
      const auto where = [&] { return "pixel " + std::to_string(x) + "," + std::to_string(y) + ": "; };
      if (x < fit.x || x >= fit.x + fit.width || y < fit.y || y >= fit.y + fit.height) {
        if (got != 0xFF000000u) return where() + "a bar pixel is not black";
        continue;
      }
      if (ownSize) {
        if (got != StillPicture::pixel(x - static_cast<int>(fit.x), y - static_cast<int>(fit.y))) {
          return where() + "not the Host's pixel";
        }
        continue;
      }
      const auto expected =
          StillPicture::smooth((x + 0.5 - fit.x) / sx - 0.5, (y + 0.5 - fit.y) / sy - 0.5, panel.width, panel.height);
      const int channels[3] = {int(got >> 16 & 0xFF), int(got >> 8 & 0xFF), int(got & 0xFF)};
      for (int c = 0; c < 3; ++c) {
        if (std::abs(channels[c] - expected[c]) > 3) {
          return where() + "channel " + std::to_string(c) + " is " + std::to_string(channels[c]) + ", not about " +
                 std::to_string(expected[c]);
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace olvani::testing
