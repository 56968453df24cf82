// The pointer image: the payload's limits (checked before any pixel is decoded), the compaction,
// the Host's encoding read back by the Viewer, and the pointer made from it.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QCursor>
#include <QPixmap>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "shared/channels/CursorShape.h"

namespace olvani {
namespace {

constexpr float nanf = std::numeric_limits<float>::quiet_NaN();
constexpr float inff = std::numeric_limits<float>::infinity();

QImage filled(int width, int height, QColor color) {
  QImage image(width, height, QImage::Format_RGBA8888_Premultiplied);
  image.fill(color);
  return image;
}

Bytes encoded(const QImage& image, const char* format = "PNG") {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, format)) << format;
  return Bytes(bytes.begin(), bytes.end());
}

Bytes payload(float width, float height, float hotX, float hotY, const Bytes& picture) {
  ByteWriter writer;
  for (float value : {width, height, hotX, hotY}) writer.u32(std::bit_cast<std::uint32_t>(value));
  writer.bytes(picture);
  return writer.take();
}

std::uint32_t crc32(ByteView bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// A real PNG whose header claims another size (the chunk's checksum made to match): what a
// hostile Host could send to make a receiver decode a huge picture.
Bytes claimingSize(Bytes png, std::uint32_t width, std::uint32_t height) {
  // Signature (8), then the IHDR chunk: length (4), "IHDR" (4), width, height, ..., CRC.
  storeBE32(png.data() + 16, width);
  storeBE32(png.data() + 20, height);
  storeBE32(png.data() + 29, crc32(ByteView(png.data() + 12, 17)));
  return png;
}

// Opaque pixels of an image: the box that holds them, or an empty rectangle.
QRect opaqueBox(const QImage& image) {
  QRect box;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(image.pixel(x, y)) != 0) box |= QRect(x, y, 1, 1);
    }
  }
  return box;
}

const Bytes opaque40 = encoded(filled(40, 40, Qt::black));

TEST(CursorShapePayload, LengthLimits) {
  EXPECT_FALSE(CursorShape::fromData(Bytes(16, 0)));
  // A valid header passes the length test with one byte of picture, and fails at the picture.
  EXPECT_FALSE(CursorShape::fromData(payload(20, 20, 0, 0, Bytes{0x89})));

  Bytes longest = opaque40;
  longest.resize(CursorShape::maximumPng, 0);  // trailing bytes after the PNG's end are ignored
  EXPECT_TRUE(CursorShape::fromData(payload(20, 20, 0, 0, longest)));
  longest.push_back(0);
  EXPECT_FALSE(CursorShape::fromData(payload(20, 20, 0, 0, longest))) << "65,553 bytes";
}

TEST(CursorShapePayload, HeaderBounds) {
  struct Case {
    float width, height, hotX, hotY;
    bool accepted;
  };
  const Case cases[] = {
      {20, 20, 0, 0, true},      {128, 128, 128, 0, true},  // the hot spot may lie on the far edge
      {0, 20, 0, 0, false},      {20, 0, 0, 0, false},      {128.5f, 20, 0, 0, false}, {129, 20, 0, 0, false},
      {20, 129, 0, 0, false},    {-4, 20, 0, 0, false},     {20, 20, -0.5f, 0, false}, {20, 20, 0, -0.5f, false},
      {20, 20, 20.5f, 0, false}, {20, 20, 0, 20.5f, false}, {nanf, 20, 0, 0, false},   {20, 20, nanf, 0, false},
      {inff, 20, 0, 0, false},   {20, 20, 0, -inff, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CursorShape::fromData(payload(c.width, c.height, c.hotX, c.hotY, opaque40)).has_value(), c.accepted)
        << c.width << " x " << c.height << " hot " << c.hotX << ", " << c.hotY;
  }
}

TEST(CursorShapePayload, PictureSizeIsCheckedBeforeDecoding) {
  struct Case {
    const char* name;
    Bytes picture;
    bool accepted;
  };
  const Case cases[] = {
      {"256 x 256", encoded(filled(256, 256, Qt::red)), true},
      {"1 x 1", encoded(filled(1, 1, Qt::red)), true},
      {"257 x 10", encoded(filled(257, 10, Qt::red)), false},
      {"257 x 1", encoded(filled(257, 1, Qt::red)), false},
      {"10 x 257", encoded(filled(10, 257, Qt::red)), false},
      {"claims 100000 x 100000", claimingSize(opaque40, 100'000, 100'000), false},
      {"claims 0 x 40", claimingSize(opaque40, 0, 40), false},
      {"a JPEG is not a PNG", encoded(filled(40, 40, Qt::red), "JPEG"), false},
      {"cut short", Bytes(opaque40.begin(), opaque40.begin() + 60), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CursorShape::fromData(payload(20, 20, 0, 0, c.picture)).has_value(), c.accepted) << c.name;
  }
}

TEST(CursorShapePayload, PictureIsStretchedToTheHeadersSize) {
  auto shape = CursorShape::fromData(payload(20, 10, 5, 5, encoded(filled(7, 3, Qt::blue))));
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->image().size(), QSize(40, 20));
  EXPECT_EQ(opaqueBox(shape->image()), QRect(0, 0, 40, 20));
  EXPECT_EQ(shape->size(), QSizeF(20, 10));
}

TEST(CursorShapePayload, KeepsThePayloadAsReceived) {
  const Bytes received = payload(20, 20, 1.25f, 2.5f, opaque40);
  auto shape = CursorShape::fromData(received);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->data(), received);
}

// ---- Compaction -----------------------------------------------------------------------

CursorShape::Draw drawing(const QImage& picture) {
  return [picture](QPainter& painter, const QRect& rect) { painter.drawImage(rect, picture); };
}

QImage withOpaqueArea(int width, int height, QRect area) {
  QImage picture = filled(width, height, Qt::transparent);
  QPainter painter(&picture);
  painter.fillRect(area, Qt::black);
  return picture;
}

TEST(CursorShapeCompact, OpaquePictureIsNeitherCroppedNorScaled) {
  auto result = CursorShape::compact({20, 20}, {3.5, 7.25}, drawing(filled(40, 40, Qt::black)));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->image.size(), QSize(40, 40));
  EXPECT_EQ(result->size, QSizeF(20, 20));
  EXPECT_EQ(result->hotSpot, QPointF(3.5, 7.25));
}

TEST(CursorShapeCompact, CropGrowsToHoldTheHotPixel) {
  // A 10 x 6 opaque area in the middle (columns 15 to 24, rows 17 to 22), hot spot at the top-left.
  auto result = CursorShape::compact({20, 20}, {0, 0}, drawing(withOpaqueArea(40, 40, QRect(15, 17, 10, 6))));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->image.size(), QSize(25, 23));
  EXPECT_EQ(result->size, QSizeF(12.5, 11.5));
  EXPECT_EQ(result->hotSpot, QPointF(0, 0));
  EXPECT_EQ(opaqueBox(result->image), QRect(15, 17, 10, 6));
}

TEST(CursorShapeCompact, CropKeepsTheHotSpotOffsetFromTheBox) {
  // Opaque area from (10, 8) to (29, 27); hot spot (8.25, 6.5) points = (16.5, 13) pixels.
  auto result = CursorShape::compact({20, 20}, {8.25, 6.5}, drawing(withOpaqueArea(40, 40, QRect(10, 8, 20, 20))));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->image.size(), QSize(20, 20));
  EXPECT_EQ(result->hotSpot, QPointF((16.5 - 10) * 0.5, (13 - 8) * 0.5));
}

TEST(CursorShapeCompact, LargePictureIsScaledToSixtyFourPixels) {
  auto result = CursorShape::compact({128, 128}, {64, 64}, drawing(filled(256, 256, Qt::black)));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->image.size(), QSize(64, 64));
  EXPECT_EQ(result->size, QSizeF(32, 32));
  EXPECT_EQ(result->hotSpot, QPointF(16, 16));
  EXPECT_EQ(opaqueBox(result->image), QRect(0, 0, 64, 64));

  // The longer side sets the factor: 100 x 50 pixels become 64 x 32.
  auto wide = CursorShape::compact({50, 25}, {0, 0}, drawing(filled(100, 50, Qt::black)));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->image.size(), QSize(64, 32));
  // 65 pixels is the first size that shrinks.
  auto edge = CursorShape::compact({32.5, 10}, {0, 0}, drawing(filled(65, 20, Qt::black)));
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->image.size(), QSize(64, 20));  // 20 × 64/65 = 19.69 → 20
  auto kept = CursorShape::compact({32, 10}, {0, 0}, drawing(filled(64, 20, Qt::black)));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->image.size(), QSize(64, 20));
}

TEST(CursorShapeCompact, TransparentPictureBecomesTheHotPixelAlone) {
  auto result = CursorShape::compact({20, 20}, {10.9, 20}, drawing(filled(40, 40, Qt::transparent)));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->image.size(), QSize(1, 1));
  EXPECT_EQ(result->size, QSizeF(0.5, 0.5));
  // Hot pixel (21, 39): the hot spot lies 0.8 and 1 pixel into it, clamped to the half point.
  EXPECT_NEAR(result->hotSpot.x(), 0.4, 1e-12);
  EXPECT_EQ(result->hotSpot.y(), 0.5);
}

TEST(CursorShapeCompact, BitmapSizeIsTheCeilingOfTwiceThePoints) {
  QSize canvas;
  auto record = [&](QPainter&, const QRect& rect) { canvas = rect.size(); };
  ASSERT_TRUE(CursorShape::compact({0.3, 0.3}, {0, 0}, record));
  EXPECT_EQ(canvas, QSize(1, 1));
  ASSERT_TRUE(CursorShape::compact({10.25, 128}, {0, 0}, record));
  EXPECT_EQ(canvas, QSize(21, 256));
  EXPECT_FALSE(CursorShape::compact({128.5, 10}, {0, 0}, record)) << "257 pixels";
  EXPECT_FALSE(CursorShape::compact({0, 10}, {0, 0}, record));
  EXPECT_FALSE(CursorShape::compact({10, 10}, {std::nan(""), 0}, record));
}

// ---- The Host's encoding and the pointer ------------------------------------------------

TEST(CursorShapeHost, EncodesWhatTheViewerReadsBack) {
  // A 48 x 48 pixel picture shown at 24 x 24 points: an opaque block with a soft edge.
  QImage picture = filled(48, 48, Qt::transparent);
  {
    QPainter painter(&picture);
    painter.fillRect(QRect(4, 6, 30, 20), QColor(200, 40, 90, 255));
    painter.fillRect(QRect(34, 6, 4, 20), QColor(200, 40, 90, 100));
  }
  auto host = CursorShape::fromImage(picture, {24, 24}, {3.3, 4.7});
  ASSERT_TRUE(host);
  EXPECT_EQ(host->image().size(), QSize(34, 20));
  const Bytes& data = host->data();
  ASSERT_GT(data.size(), CursorShape::headerSize);
  EXPECT_EQ(std::bit_cast<float>(loadBE32(data.data())), 17.0f);
  EXPECT_EQ(std::bit_cast<float>(loadBE32(data.data() + 4)), 10.0f);
  EXPECT_EQ(std::bit_cast<float>(loadBE32(data.data() + 8)), static_cast<float>(host->hotSpot().x()));
  EXPECT_EQ(std::bit_cast<float>(loadBE32(data.data() + 12)), static_cast<float>(host->hotSpot().y()));

  auto viewer = CursorShape::fromData(data);
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->size(), host->size());
  EXPECT_NEAR(viewer->hotSpot().x(), host->hotSpot().x(), 1e-6);
  EXPECT_NEAR(viewer->hotSpot().y(), host->hotSpot().y(), 1e-6);
  EXPECT_EQ(viewer->hotPixel(), host->hotPixel());
  ASSERT_EQ(viewer->image().size(), host->image().size());
  for (int y = 0; y < host->image().height(); ++y) {
    for (int x = 0; x < host->image().width(); ++x) {
      ASSERT_EQ(viewer->image().pixel(x, y), host->image().pixel(x, y)) << x << ", " << y;
    }
  }
}

TEST(CursorShapeHost, RefusesSizesAndHotSpotsOutOfBounds) {
  const QImage picture = filled(16, 16, Qt::black);
  struct Case {
    QSizeF size;
    QPointF hot;
  };
  const Case cases[] = {{{0, 8}, {0, 0}}, {{128.01, 8}, {0, 0}},       {{8, 8}, {-0.01, 0}},       {{8, 8}, {8.01, 0}},
                        {{8, 8}, {0, 9}}, {{std::nan(""), 8}, {0, 0}}, {{8, 8}, {0, std::nan("")}}};
  for (const auto& c : cases) {
    EXPECT_FALSE(CursorShape::fromImage(picture, c.size, c.hot)) << c.size.width() << " hot " << c.hot.x();
  }
  EXPECT_FALSE(CursorShape::fromImage(QImage(), {8, 8}, {0, 0}));
  EXPECT_TRUE(CursorShape::fromImage(picture, {128, 128}, {128, 128}));
}

// Pointer hot spots are whole pixels of the image: the pixel that holds the hot spot.
TEST(CursorShapePointer, HotSpotIsThePixelThatHoldsIt) {
  struct Case {
    QPointF hotSpot;  // points, in a 20 x 20 point opaque picture
    QPoint pixel;
  };
  const Case cases[] = {
      {{0, 0}, {0, 0}},
      {{3.75, 0.25}, {7, 0}},  // 7.5 and 0.5 pixels
      {{3.5, 9.99}, {7, 19}},
      {{20, 20}, {39, 39}},  // on the far edges: the last pixel
  };
  for (const auto& c : cases) {
    auto shape = CursorShape::fromData(payload(20, 20, c.hotSpot.x(), c.hotSpot.y(), opaque40));
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->hotPixel(), c.pixel) << c.hotSpot.x() << ", " << c.hotSpot.y();
    const QCursor cursor = shape->cursor();
    EXPECT_EQ(cursor.shape(), Qt::BitmapCursor);
    EXPECT_EQ(cursor.hotSpot(), c.pixel);
    EXPECT_EQ(cursor.pixmap().size(), QSize(40, 40));
  }
}

// A pointer keeps its size in points: on a screen of one pixel per point its picture has half
// the pixels, and the hot spot moves with it.
TEST(CursorShapePointer, ScreensOfOtherPixelRatiosGetThePictureAtTheirScale) {
  struct Case {
    double ratio;
    QSize pixels;
    QPoint hot;  // for a hot spot at 3.75, 9.99 points
  };
  const Case cases[] = {
      {2, {40, 40}, {7, 19}},
      {1, {20, 20}, {3, 9}},
      {1.5, {30, 30}, {5, 14}},
      {3, {60, 60}, {11, 29}},
  };
  auto shape = CursorShape::fromData(payload(20, 20, 3.75, 9.99, opaque40));
  ASSERT_TRUE(shape);
  for (const auto& c : cases) {
    const QCursor cursor = shape->cursor(c.ratio);
    EXPECT_EQ(cursor.pixmap().size(), c.pixels) << c.ratio;
    EXPECT_EQ(cursor.hotSpot(), c.hot) << c.ratio;
  }
}

}  // namespace
}  // namespace olvani
