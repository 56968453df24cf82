// What the Host-side measurements know of a capture stream: its identity, compared only for
// equality, so that captures of a stream started meanwhile are not counted with the one measured.
#pragma once

namespace olvani {

using CaptureStream = const void*;

}  // namespace olvani
