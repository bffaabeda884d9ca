#pragma once
// A desktop of the test's own: a virtual X server on a display number it picks itself (so that
// tests running side by side never meet) and the openbox window manager on it, which frames
// every window with a title bar, borders and a handle as a user's desktop does. Started before
// the application object, as the toolkit meets its display once; ended with the process.

#include <string>

namespace kestrune::testing {

struct XSession {
  // Starts the server with one screen of `width`×`height` and the window manager on it, and
  // points DISPLAY at it. Says why not when either program is missing or does not come up.
  static XSession start(int width, int height, const std::string& folder);

  XSession() = default;
  XSession(XSession&& other) noexcept;
  XSession& operator=(XSession&&) = delete;
  ~XSession();

  bool running() const { return whyNot.empty(); }

  std::string whyNot = "not started";
  int server = -1;
  int windowManager = -1;
};

// The reason the running process has no desktop of its own, or empty when it has one.
const std::string& desktopMissing();

}  // namespace kestrune::testing
