// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/layout.hpp"

#include <filesystem>

namespace fs = std::filesystem;

namespace dkc {

// Works out from the program's own path where its data, guest programs and tools lie. layout_of
// tries the installed tree first, then climbs towards a clone's root, and falls back to the
// current folder. The members turn that choice into commands and names.
std::vector<std::string> Layout::command(const std::string& tool) const {
  if (installed) return {self, tool};
  return {(root.empty() ? std::string(".") : root) + "/tools/" + tool};
}

std::string Layout::name_of(const std::string& tool) const {
  return installed ? "dkc " + tool : "tools/" + tool;
}

Layout layout_of(const std::string& self) {
  Layout l;
  l.self = self;
  std::error_code ec;
  const fs::path bin = fs::path(self).parent_path();
  const fs::path share = bin.parent_path() / "share" / "detach-kill-check";
  if (bin.filename() == "bin" && fs::is_regular_file(share / "targets" / "x86_64.toml", ec)) {
    l.installed = true;
    l.data = share.string();
    l.guests = (bin.parent_path() / "lib" / "detach-kill-check" / "guest").string();
    return l;
  }
  // From /src/build/tools this tries that folder, /src/build, then /src; it stops before testing /
  // itself.
  for (fs::path p = bin; p.has_relative_path(); p = p.parent_path())
    if (fs::exists(p / "targets" / "x86_64.toml", ec) && fs::exists(p / "CMakeLists.txt", ec)) {
      l.root = p.string();
      break;
    }
  l.data = l.root.empty() ? "." : l.root;
  l.guests = l.data + "/build/tools";
  return l;
}

const Layout& layout() {
  // Worked out once, on the first call; a failed read_symlink gives an empty path, so data is ".".
  static const Layout here = [] {
    std::error_code ec;
    return layout_of(fs::read_symlink("/proc/self/exe", ec).string());
  }();
  return here;
}

}  // namespace dkc
