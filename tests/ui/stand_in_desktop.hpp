#pragma once
// A desktop of the test's own making: the only programs on the search path are an `xdg-mime`
// and an `xdg-open` written by the test. The lookup answers as a desktop with or without a
// default application for every type; the opener writes down what it was handed and exits with
// the status the test chose. Nothing of the machine's own desktop can run while it stands.

#include <sys/stat.h>

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace kestrune::testing {

class StandInDesktop {
 public:
  struct Setup {
    // The lookup's program; none: the desktop has no `xdg-mime`.
    bool lookup = true;
    // The default application the lookup names for every type; empty: none.
    std::string defaultApplication;
    // The opener's exit status; none: the desktop has no `xdg-open`.
    std::optional<int> openerExit = 0;
  };

  explicit StandInDesktop(const Setup& setup) : previousPath_(qgetenv("PATH")) {
    const std::filesystem::path bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    if (setup.lookup) {
      script(bin / "xdg-mime",
             "printf '%s\\n' \"$3\" >> '" + (dir_ / "asked").string() + "'\n" +
                 (setup.defaultApplication.empty() ? std::string()
                                                   : "printf '%s\\n' '" + setup.defaultApplication + "'\n") +
                 "exit 0\n");
    }
    if (setup.openerExit) {
      script(bin / "xdg-open", "printf '%s\\n' \"$1\" >> '" + (dir_ / "opened").string() + "'\nexit " +
                                   std::to_string(*setup.openerExit) + "\n");
    }
    qputenv("PATH", QByteArray::fromStdString(bin.string()));
  }
  ~StandInDesktop() { qputenv("PATH", previousPath_); }
  StandInDesktop(const StandInDesktop&) = delete;
  StandInDesktop& operator=(const StandInDesktop&) = delete;

  // The types the lookup was asked for, in order.
  std::vector<std::string> asked() const { return lines(dir_ / "asked"); }
  // What the opener was handed, sorted: each opener runs on its own, in no set order.
  std::vector<std::string> opened() const {
    auto out = lines(dir_ / "opened");
    std::ranges::sort(out);
    return out;
  }
  // Waits until the opener has been handed `count` things; the opener may run on its own, after
  // the answer. Bounded only against a hang.
  bool waitForOpened(std::size_t count) const {
    for (int i = 0; i < 6000; ++i) {
      if (opened().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  static void script(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  static std::vector<std::string> lines(const std::filesystem::path& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir dir_;
  QByteArray previousPath_;
};

}  // namespace kestrune::testing
