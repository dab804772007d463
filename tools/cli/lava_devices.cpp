// SPDX-License-Identifier: GPL-2.0-or-later
// lava/devices/render's command line: the qemu devices of lava/devices,
// rendered from LAVA's own template.
#include "base/tool.hpp"
#include "cli/command.hpp"
#include "lava/local.hpp"
#include "targets/targets.hpp"

namespace dkc {

namespace {

struct CommandLine {
  cli::Command c{"lava/devices/render",
                 "Renders the device dictionary of each target with a LAVA arch into "
                 "lava/devices/qemu-TARGET.yaml, with LAVA's own qemu device-type template from "
                 "Debian's lava-server package (downloaded, not installed), the way a LAVA "
                 "server renders it."};
};

}  // namespace

int lava_devices_main(const Args& args) {
  CommandLine line;
  if (!line.c.parse(args)) return 0;
  return render_devices(Targets::load(Targets::default_dir()));
}

std::string lava_devices_page(const char* name, const char* summary) {
  return CommandLine().c.manual(name, summary);
}

}  // namespace dkc
