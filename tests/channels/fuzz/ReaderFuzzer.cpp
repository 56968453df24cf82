// Feeds arbitrary bytes to the readers of what the side channels and the pointer-image message
// bring from the other computer: pointer positions, sound packets, the sound status record and
// the pointer image payload (header and PNG). Whatever a reader accepts must be within its
// bounds and write back to the same value.
//
// Input: byte 0 picks the reader (0 position, 1 sound packet, 2 sound status, 3 pointer image);
// the rest is the plaintext or payload.
#include <QImage>
#include <QPainter>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "shared/channels/AudioPacket.h"
#include "shared/channels/AudioStatus.h"
#include "shared/channels/CursorPosition.h"
#include "shared/channels/CursorShape.h"
#include "tests/support/FuzzSeeds.h"

namespace {

using namespace olvani;

void require(bool condition) {
  if (!condition) std::abort();
}

Bytes withReader(std::uint8_t reader, const Bytes& bytes) {
  Bytes out{reader};
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

void position(ByteView bytes) {
  const auto read = CursorPosition::fromData(bytes);
  if (!read) return;
  require(read->x >= 0 && read->x <= 1 && read->y >= 0 && read->y <= 1);
  require(read->data() == Bytes(bytes.begin(), bytes.end()));
}

void sound(ByteView bytes) {
  const auto read = AudioPacket::fromData(bytes);
  if (!read) return;
  require(read->frames() >= 1 && read->frames() <= AudioPacket::maximumFrames && read->samples.size() % 2 == 0);
  require(read->sampleRate >= AudioPacket::minimumRate && read->sampleRate <= AudioPacket::maximumRate);
  require(read->volume >= 0 && read->volume <= 1);
  require(bytes.size() <= AudioPacket::maximumSize);
  require(AudioPacket::fromData(read->data()) == read);
}

void status(ByteView bytes) {
  const auto read = AudioStatus::fromData(bytes);
  if (!read) return;
  require(bytes.size() == AudioStatus::size && read->data() == Bytes(bytes.begin(), bytes.end()));
}

void pointerImage(ByteView bytes) {
  const auto read = CursorShape::fromData(bytes);
  if (!read) return;
  require(read->image().width() >= 1 && read->image().width() <= CursorShape::maximumPixels);
  require(read->image().height() >= 1 && read->image().height() <= CursorShape::maximumPixels);
  require(read->size().width() > 0 && read->size().width() <= CursorShape::maximumPoints);
  require(read->size().height() > 0 && read->size().height() <= CursorShape::maximumPoints);
  require(read->hotSpot().x() >= 0 && read->hotSpot().x() <= read->size().width());
  require(read->hotSpot().y() >= 0 && read->hotSpot().y() <= read->size().height());
  require(read->data() == Bytes(bytes.begin(), bytes.end()));
}

// A pointer image as the Host makes it: a ring with a hot spot off its centre.
Bytes pointerImageSeed(int side, QPointF hotSpot) {
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setPen(QPen(Qt::black, 2));
  painter.setBrush(Qt::white);
  painter.drawEllipse(QRectF(1, 1, side - 2, side - 2));
  painter.end();
  const auto shape = CursorShape::fromImage(image, QSizeF(side / 2.0, side / 2.0), hotSpot);
  return shape ? shape->data() : Bytes{};
}

}  // namespace

std::vector<Bytes> olvaniFuzzSeeds() {
  std::vector<Bytes> seeds;
  for (const auto& p : {CursorPosition(0, 0, true), CursorPosition(0.5, 0.25, true), CursorPosition(1, 1, false)}) {
    seeds.push_back(withReader(0, p.data()));
  }
  std::vector<std::int16_t> samples(2 * AudioPacket::maximumFrames);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 97 - 12000);
  seeds.push_back(withReader(1, AudioPacket(false, 0.8, 48'000, 40, 96'000, samples).data()));
  seeds.push_back(withReader(1, AudioPacket(true, 0, 44'100, 0, 0, {1, -1}).data()));
  seeds.push_back(withReader(2, AudioStatus(120, 25, 3, 480).data()));
  seeds.push_back(withReader(3, pointerImageSeed(48, QPointF(2, 3))));
  seeds.push_back(withReader(3, pointerImageSeed(200, QPointF(100, 100))));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView bytes(data + 1, size - 1);
  switch (data[0] & 3) {
    case 0:
      position(bytes);
      break;
    case 1:
      sound(bytes);
      break;
    case 2:
      status(bytes);
      break;
    default:
      pointerImage(bytes);
      break;
  }
  return 0;
}
