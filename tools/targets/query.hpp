// SPDX-License-Identifier: GPL-2.0-or-later
// The targets as the shell drivers and a user see them: checked, queried
// one fact at a time, and the files that follow from them written.
#pragma once

#include <string>

namespace dkc {

struct TargetsQuery {
  enum class Ask { check, generate, names, field, machine, flavour_machine, kernel };
  Ask ask = Ask::check;
  std::string dir;               // the targets' folder
  bool check_generated = false;  // check: also fail where a generated file is stale
  std::string with;              // names: only those with this part
  std::string name;              // the target, machine or flavour asked about
  std::string key;               // field, machine: the fact
  std::string machine;           // field: laid over the target
};

// Prints the answer on standard output; its status (check: 1 where a
// generated file is stale; kernel: 1 where none could be fetched).
int answer(const TargetsQuery& query);

}  // namespace dkc
