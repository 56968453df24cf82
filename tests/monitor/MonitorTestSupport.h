// Helpers of the monitor tests.
#pragma once

#include <string>
#include <vector>

#include "viewer/monitor/DisplayEvents.h"

namespace olvani::testing {

// The display events noted after its creation: it notes a marker line and reads what follows.
class NewDisplayEvents {
 public:
  NewDisplayEvents() {
    static int count = 0;
    marker_ = "test marker " + std::to_string(++count);
    DisplayEvents::shared().note(marker_);
  }

  // The texts (without their time stamps) noted since the marker, oldest first.
  std::vector<std::string> texts() const {
    std::vector<std::string> lines;
    std::string report = DisplayEvents::shared().report();
    bool after = false;
    std::size_t start = report.find('\n');
    while (start != std::string::npos) {
      std::size_t end = report.find('\n', start + 1);
      std::string line = report.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
      std::string text = line.size() > 14 ? line.substr(14) : "";
      if (after) lines.push_back(text);
      if (text == marker_) after = true;
      start = end;
    }
    return lines;
  }

  bool contains(const std::string& text) const {
    for (const auto& line : texts()) {
      if (line == text) return true;
    }
    return false;
  }

 private:
  std::string marker_;
};

}  // namespace olvani::testing
