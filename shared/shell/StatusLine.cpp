#include "shared/shell/StatusLine.h"

#include <QString>
#include <QTextBoundaryFinder>

namespace olvani {

namespace {

// The UTF-16 offset after the first `count` grapheme clusters, or -1 when the text has fewer.
qsizetype offsetAfter(const QString& text, int count) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int seen = 0;
  while (finder.toNextBoundary() >= 0) {
    if (++seen == count) return finder.position();
  }
  return -1;
}

}  // namespace

int StatusLine::length(const std::string& text) {
  const QString value = QString::fromStdString(text);
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, value);
  int count = 0;
  while (finder.toNextBoundary() >= 0) ++count;
  // The finder reports the end of an empty text as one boundary.
  return value.isEmpty() ? 0 : count;
}

std::string StatusLine::title(const std::string& status) {
  const QString text = QString::fromStdString(status);
  if (offsetAfter(text, limit + 1) < 0) return status;
  return (text.left(offsetAfter(text, kept)) + QStringLiteral("\u2026")).toStdString();
}

}  // namespace olvani
