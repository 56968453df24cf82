/*
 * Sends each log entry to the journal as one datagram and falls back to syslog when that fails.
 * write() builds the fields with appendField() and hands the result to sendToJournal(). The socket
 * and the syslog connection are set up once, on first use, and shared by all SystemLog objects.
 */
#include "platform/log/SystemLog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#ifndef OLVANI_LOG_SUBSYSTEM
#define OLVANI_LOG_SUBSYSTEM "app.olvani"
#endif

namespace olvani::platform {

namespace {
// The journal's native protocol: one datagram of NAME=value lines. Values holding a line break
// use the length-prefixed binary form.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  if (value.find('\n') == std::string_view::npos) {
    out.push_back('=');
    out.append(value);
  } else {
    out.push_back('\n');
    std::uint64_t size = value.size();
    // Lowest byte first on any machine: a value of 3 bytes is preceded by a 3 and seven zero
    // bytes.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(size >> (8 * i)));
    out.append(value);
  }
  out.push_back('\n');
}

bool sendToJournal(const std::string& datagram) {
  static int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, "/run/systemd/journal/socket", sizeof(address.sun_path) - 1);
  // A full queue counts as a failure instead of a wait, and write() then turns to syslog.
  return sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                reinterpret_cast<sockaddr*>(&address), sizeof(address)) >= 0;
}
}  // namespace

const std::string& SystemLog::subsystem() {
  // Never freed, so logging still works while static objects are destroyed, and openlog() can keep
  // the pointer it is given.
  static const std::string& name = *new std::string(OLVANI_LOG_SUBSYSTEM);
  return name;
}

SystemLog::SystemLog(std::string category) : category_(std::move(category)) {}

void SystemLog::write(std::string_view text) const {
  std::string datagram;
  appendField(datagram, "MESSAGE", text);
  appendField(datagram, "PRIORITY", "5");
  appendField(datagram, "SYSLOG_IDENTIFIER", subsystem());
  appendField(datagram, "OLVANI_CATEGORY", category_);
  if (sendToJournal(datagram)) return;
  static std::once_flag opened;
  std::call_once(opened, [] { openlog(subsystem().c_str(), LOG_NDELAY, LOG_USER); });
  // A string_view need not end in a null byte, so the length goes along.
  syslog(LOG_NOTICE, "[%s] %.*s", category_.c_str(), static_cast<int>(text.size()), text.data());
}

}  // namespace olvani::platform
