#include "shared/shell/DesktopEntry.h"

#include <QByteArray>
#include <QSaveFile>
#include <QString>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace olvani {

namespace fs = std::filesystem;

namespace {

// Text the entry can carry: UTF-8 without control characters, which would end the line and
// let the rest of the text add keys of its own.
bool carriable(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  const QByteArray bytes = QByteArray::fromStdString(text);
  return QString::fromUtf8(bytes).toUtf8() == bytes;
}

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::string> DesktopEntry::stringValue(const std::string& text) {
  if (!carriable(text)) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      out += "\\\\";
    } else if (text[i] == ' ' && i == 0) {
      out += "\\s";
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::string> DesktopEntry::execValue(const std::string& path) {
  if (!carriable(path)) return std::nullopt;
  // Quoted as one argument: inside the quotes ", `, $ and \ take a backslash; a % is doubled so
  // it is no field code. The string escapes of the value then double every backslash.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string out;
  for (char c : quoted) {
    if (c == '%') {
      out += "%%";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> DesktopEntry::application(const std::string& name, const std::string& program,
                                                     const std::vector<std::string>& lines) {
  const auto exec = execValue(program);
  const auto shownName = stringValue(name);
  if (!exec || !shownName) return std::nullopt;
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + *shownName + "\n";
  text += "Exec=" + *exec + "\n";
  for (const auto& line : lines) text += line + "\n";
  return text;
}

void DesktopEntry::write(const fs::path& file, const std::string& bytes) {
  if (readFile(file) == bytes) return;
  fs::create_directories(file.parent_path());
  QSaveFile out(QString::fromStdString(file.string()));
  if (!out.open(QIODevice::WriteOnly) ||
      out.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) ||
      !out.commit()) {
    throw std::runtime_error(out.errorString().toStdString());
  }
}

}  // namespace olvani
