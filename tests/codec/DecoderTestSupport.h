// What a decoder threw, as text, for tables of failing packets.
#pragma once

#include <string>

#include "shared/foundation/Bytes.h"
#include "shared/foundation/CorvelError.h"

namespace olvani::test {

template <typename Decoder>
std::string failure(Decoder& decoder, const Bytes& packet) {
  try {
    decoder.decode(packet);
  } catch (const CorvelError& error) {
    return error.message();
  }
  return "decoded";
}

}  // namespace olvani::test
