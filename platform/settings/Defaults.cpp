/*
 * Keeps small settings in an INI file through QSettings. standard() opens the process-wide store
 * on first use, at the path from standardFile(). One lock guards which store is the standard one,
 * and each store has a lock of its own around its QSettings, so calls on one store take turns. The
 * setters and remove() call sync() while still holding that lock.
 */
#include "platform/settings/Defaults.h"

#include <QSettings>
#include <cstdlib>

namespace olvani::platform {

namespace {
std::mutex gStandardLock;
std::unique_ptr<Defaults>& standardSlot() {
  // Never freed, so the standard store can still be used while static objects are destroyed at
  // exit.
  static auto* slot = new std::unique_ptr<Defaults>();
  return *slot;
}
QString key(const std::string& text) {
  return QString::fromStdString(text);
}
}  // namespace

std::filesystem::path Defaults::standardFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // An empty variable counts as unset. With only HOME=/home/u the file is
  // /home/u/.config/Olvani/Olvani.conf.
  if (config && *config) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/tmp") / ".config";
  }
  return base / "Olvani" / "Olvani.conf";
}

Defaults& Defaults::standard() {
  std::lock_guard guard(gStandardLock);
  auto& slot = standardSlot();
  if (!slot) slot = std::make_unique<Defaults>(standardFile());
  return *slot;
}

void Defaults::useFileForTesting(const std::filesystem::path& file) {
  std::lock_guard guard(gStandardLock);
  // This destroys the previous store, so a reference from an earlier standard() must not be used
  // afterwards.
  standardSlot() = std::make_unique<Defaults>(file);
}

Defaults::Defaults(const std::filesystem::path& file)
    : settings_(std::make_unique<QSettings>(QString::fromStdString(file.string()), QSettings::IniFormat)) {}

Defaults::~Defaults() = default;

std::optional<bool> Defaults::boolValue(const std::string& name) const {
  std::lock_guard guard(lock_);
  QVariant value = settings_->value(key(name));
  if (!value.isValid()) return std::nullopt;
  // The INI file keeps values as text: only what was written as a Bool reads as one.
  QString text = value.toString();
  if (text == "true") return true;
  if (text == "false") return false;
  // Other text, such as "1" or "yes", reads as absent.
  return std::nullopt;
}

std::optional<double> Defaults::doubleValue(const std::string& name) const {
  std::lock_guard guard(lock_);
  QVariant value = settings_->value(key(name));
  bool ok = false;
  double number = value.toDouble(&ok);
  if (!value.isValid() || !ok) return std::nullopt;
  return number;
}

std::optional<std::string> Defaults::stringValue(const std::string& name) const {
  std::lock_guard guard(lock_);
  QVariant value = settings_->value(key(name));
  if (!value.isValid()) return std::nullopt;
  return value.toString().toStdString();
}

void Defaults::setBool(const std::string& name, bool value) {
  std::lock_guard guard(lock_);
  settings_->setValue(key(name), value);
  settings_->sync();
}

void Defaults::setDouble(const std::string& name, double value) {
  std::lock_guard guard(lock_);
  settings_->setValue(key(name), value);
  settings_->sync();
}

void Defaults::setString(const std::string& name, const std::string& value) {
  std::lock_guard guard(lock_);
  settings_->setValue(key(name), QString::fromStdString(value));
  settings_->sync();
}

void Defaults::remove(const std::string& name) {
  std::lock_guard guard(lock_);
  settings_->remove(key(name));
  settings_->sync();
}

}  // namespace olvani::platform
