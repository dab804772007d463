// SPDX-License-Identifier: GPL-2.0-or-later
#include "targets/generate.hpp"

#include <algorithm>
#include <sstream>

namespace dkc {

namespace {

std::string cmake_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ";") + i;
  return "\"" + out + "\"";
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string cmake_targets(const Targets& targets) {
  std::ostringstream out;
  out << "# SPDX-License-Identifier: GPL-2.0-or-later\n"
         "# Generated from targets/*.toml by \"tools/dkc targets generate\"; do not edit.\n";
  std::vector<std::string> names, kernels, lava, kbuild;
  for (const Target& t : targets.targets()) {
    names.push_back(t.name);
    if (t.debian) kernels.push_back(t.name);
    if (t.lava) lava.push_back(t.name);
    if (t.kbuild) kbuild.push_back(t.name);
  }
  out << "set(dkc_targets " << cmake_list(names) << ")\n";
  out << "# The targets with Debian kernels, with a LAVA device, and with kernels\n"
         "# built from a tree.\n";
  out << "set(dkc_kernel_targets " << cmake_list(kernels) << ")\n";
  out << "set(dkc_lava_targets " << cmake_list(lava) << ")\n";
  out << "set(dkc_build_targets " << cmake_list(kbuild) << ")\n";
  // Every ABI's ptrace, once each, for the fault view's filter.
  std::vector<std::string> abis;
  for (const Target& t : targets.targets())
    for (std::uint32_t detach : t.check ? t.abi.detach : std::vector<std::uint32_t>{}) {
      std::string row = "{" + t.abi.audit_arch + ", " + std::to_string(t.abi.ptrace) + "U, " +
                        std::to_string(detach) + "U}";
      if (std::find(abis.begin(), abis.end(), row) == abis.end()) abis.push_back(row);
    }
  std::string joined;
  for (const auto& r : abis) joined += (joined.empty() ? "" : ", ") + r;
  out << "set(dkc_ptrace_abis \"" << joined << "\")\n";
  for (const Target& t : targets.targets()) {
    const std::string p = "set(dkc_target_" + t.name + "_";
    out << p << "toolchain \"" << t.toolchain << "\")\n";
    out << p << "deb \"" << t.deb << "\")\n";
    out << p << "link \"" << t.link << "\")\n";
    out << p << "hardening " << cmake_list(t.hardening) << ")\n";
    out << p << "host " << (t.host ? "ON" : "OFF") << ")\n";
    out << p << "triplet \"" << t.triplet << "\")\n";
    out << p << "compiler_package \"" << t.compiler_package << "\")\n";
    out << p << "compiler_suite \"" << (t.compiler ? t.compiler->suite : "") << "\")\n";
    out << p << "compiler_version \"" << (t.compiler ? t.compiler->version : "") << "\")\n";
  }
  return out.str();
}

std::string cmake_presets(const Targets& targets) {
  std::ostringstream out;
  // A preset for each target that builds the check.
  std::vector<Target> ts;
  for (const Target& t : targets.targets())
    if (t.check) ts.push_back(t);
  out << "{\n  \"version\": 6,\n  \"configurePresets\": [\n";
  for (std::size_t i = 0; i < ts.size(); i++)
    out << "    {\n      \"name\": " << json_string(ts[i].name) << ",\n"
        << "      \"displayName\": " << json_string(ts[i].name + ", static") << ",\n"
        << "      \"binaryDir\": \"${sourceDir}/build/${presetName}\",\n"
        << "      \"cacheVariables\": {\n        \"DKC_TARGET\": " << json_string(ts[i].name)
        << "\n      }\n    }" << (i + 1 < ts.size() ? "," : "") << "\n";
  out << "  ],\n  \"buildPresets\": [\n";
  for (std::size_t i = 0; i < ts.size(); i++)
    out << "    {\n      \"name\": " << json_string(ts[i].name)
        << ",\n      \"configurePreset\": " << json_string(ts[i].name) << "\n    }"
        << (i + 1 < ts.size() ? "," : "") << "\n";
  out << "  ],\n  \"testPresets\": [\n";
  for (std::size_t i = 0; i < ts.size(); i++)
    out << "    {\n      \"name\": " << json_string(ts[i].name)
        << ",\n      \"configurePreset\": " << json_string(ts[i].name)
        << ",\n      \"output\": {\n        \"outputOnFailure\": true\n      },\n"
           "      \"execution\": {\n        \"jobs\": 16,\n        \"noTestsAction\": \"error\"\n"
           "      }\n    }"
        << (i + 1 < ts.size() ? "," : "") << "\n";
  out << "  ],\n  \"packagePresets\": [\n";
  std::vector<const Target*> packaged;
  for (const Target& t : ts)
    if (!t.deb.empty()) packaged.push_back(&t);
  for (std::size_t i = 0; i < packaged.size(); i++)
    out << "    {\n      \"name\": " << json_string(packaged[i]->name)
        << ",\n      \"configurePreset\": " << json_string(packaged[i]->name)
        << ",\n      \"generators\": [\n        \"DEB\"\n      ]\n    }"
        << (i + 1 < packaged.size() ? "," : "") << "\n";
  out << "  ]\n}\n";
  return out.str();
}

std::vector<Generated> generated(const Targets& targets) {
  return {{"cmake/targets.cmake", cmake_targets(targets)},
          {"CMakePresets.json", cmake_presets(targets)}};
}

}  // namespace dkc
