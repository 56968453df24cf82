// The shell's alerts: a message, a further explanation and the buttons to answer with.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace olvani {

struct ShellAlert {
  std::string message;
  std::string informative;
  // In order, the first being the default; empty gives the platform's single OK button.
  std::vector<std::string> buttons;
};

// Shows an alert modally and answers the index of the chosen button, or -1 when it was closed
// without one.
using AlertPresenter = std::function<int(const ShellAlert&)>;

// The application's own alert dialog; the application comes forward first.
AlertPresenter qtAlertPresenter();

}  // namespace olvani
