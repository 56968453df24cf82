// olvani-decode: decodes a file of desktop packets, each preceded by its length as a big-endian
// 32-bit number, with one desktop decoder, and writes the last picture as raw BGRA or PNG.
#include <QImage>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <new>
#include <string>

#include "shared/codec/DesktopDecoder.h"
#include "shared/foundation/CorvelError.h"
#include "tools/decode/PictureCanvas.h"

namespace {

int usage() {
  std::cerr << "usage: olvani-decode PACKETS (--raw OUT | --png OUT)\n"
               "  PACKETS  desktop packets, each preceded by its length (big-endian, 32 bits)\n"
               "  --raw    write the last picture as rows of BGRA pixels\n"
               "  --png    write the last picture as PNG\n";
  return 2;
}

int decodeFile(const std::string& input, const std::string& option, const std::string& output) {
  using namespace olvani;

  std::ifstream file(input, std::ios::binary);
  if (!file) {
    std::cerr << "Cannot read " << input << ".\n";
    return 1;
  }
  const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

  DesktopDecoder decoder;
  tools::PictureCanvas canvas;
  std::size_t at = 0;
  int packets = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) {
      std::cerr << "Truncated packet length at byte " << at << ".\n";
      return 1;
    }
    const std::size_t length = loadBE32(bytes.data() + at);
    if (length > bytes.size() - at - 4) {
      std::cerr << "Packet " << packets + 1 << " is longer than the file.\n";
      return 1;
    }
    try {
      canvas.apply(decoder.decode(ByteView(bytes.data() + at + 4, length)));
    } catch (const CorvelError& error) {
      std::cerr << error.message() << "\n";
      return 1;
    }
    at += 4 + length;
    ++packets;
  }
  if (packets == 0) {
    std::cerr << "No packets in " << input << ".\n";
    return 1;
  }

  const auto& pixels = canvas.pixels();
  if (option == "--raw") {
    std::ofstream out(output, std::ios::binary);
    out.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size() * 4));
    if (!out) {
      std::cerr << "Cannot write " << output << ".\n";
      return 1;
    }
  } else {
    // Rows of BGRA bytes are what the 32-bit ARGB format holds on a little-endian machine.
    QImage image(reinterpret_cast<const uchar*>(pixels.data()), canvas.width(), canvas.height(), canvas.width() * 4,
                 QImage::Format_ARGB32);
    if (!image.save(QString::fromStdString(output), "PNG")) {
      std::cerr << "Cannot write " << output << ".\n";
      return 1;
    }
  }
  std::cout << packets << " packets, " << canvas.width() << " x " << canvas.height() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  const std::string input = argv[1], option = argv[2], output = argv[3];
  if (option != "--raw" && option != "--png") return usage();
  // A failure the decoder does not name (memory for a huge file, a stream error) still ends
  // with a message and status 1, never with an abort.
  try {
    return decodeFile(input, option, output);
  } catch (const std::bad_alloc&) {
    std::cerr << "Not enough memory to decode " << input << ".\n";
  } catch (const std::exception& error) {
    std::cerr << "Cannot decode " << input << ": " << error.what() << "\n";
  }
  return 1;
}
