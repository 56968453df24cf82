#include "shared/diagnostics/MeasurementText.h"

#include <QString>
#include <QTextBoundaryFinder>
#include <array>
#include <charconv>
#include <system_error>

namespace olvani {

std::string fixed(double value, int decimals) {
  // Large enough for the 309 integer digits of the largest double and the decimals asked for.
  std::array<char, 400> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
  if (result.ec != std::errc()) return {};
  return std::string(buffer.data(), result.ptr);
}

std::string firstCharacters(std::string_view text, std::size_t count) {
  // Every character takes at least one byte, so a text no longer in bytes needs no cut; this
  // keeps the common short text away from the boundary finder.
  if (text.size() <= count) return std::string(text);
  const QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, value);
  std::size_t seen = 0;
  while (finder.toNextBoundary() >= 0) {
    if (++seen == count) return value.left(finder.position()).toStdString();
  }
  return std::string(text);
}

}  // namespace olvani
