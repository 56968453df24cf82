// How the video-decode test's hardware decoder chooses what its pictures come in.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace olvani {

// The decoder's pick among the pixel formats it offers: the device's surfaces and nothing in
// system memory, so a decoder that cannot decode on the device fails instead of falling back to
// software, which would be timed and counted as hardware.
AVPixelFormat hardwareSurfacesOnly(AVCodecContext* decoder, const AVPixelFormat* offered);

}  // namespace olvani
