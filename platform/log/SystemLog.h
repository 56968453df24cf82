// The system log: the journal, with the product's subsystem name as identifier and the
// category as a field of its own.
#pragma once

#include <string>
#include <string_view>

namespace olvani::platform {

class SystemLog {
 public:
  // The product's reverse-domain log subsystem name, a build setting.
  static const std::string& subsystem();

  explicit SystemLog(std::string category);
  // Writes one entry at the default (notice) level. Without a journal the entry goes to
  // syslog; without either it is dropped. Never blocks for long, never fails.
  void write(std::string_view text) const;
  const std::string& category() const { return category_; }

 private:
  std::string category_;
};

}  // namespace olvani::platform
