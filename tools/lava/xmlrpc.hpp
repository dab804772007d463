// SPDX-License-Identifier: GPL-2.0-or-later
// XML-RPC as lava-server speaks it: a call's body written, an answer read
// into values (a fault thrown), and system.multicall's slots.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace dkc {

struct XValue {
  enum class Kind { nil, boolean, integer, real, string, binary, array, structure };
  Kind kind = Kind::nil;
  bool boolean = false;
  long long integer = 0;
  double real = 0;
  std::string text;  // a string, a dateTime.iso8601's text, a base64's bytes
  std::vector<XValue> items;
  std::vector<std::pair<std::string, XValue>> members;

  static XValue of(const std::string& s);
  static XValue of(long long i);
  static XValue list(std::vector<XValue> items);

  // The member, nullptr where there is none (or this is no struct).
  const XValue* member(const std::string& name) const;
  // The text of a string member, or of an integer one, "" otherwise.
  std::string text_of(const std::string& name) const;
};

// The server's <fault>.
struct XFault : std::runtime_error {
  XFault(long long code, const std::string& message);
  long long code;
};

// The body of a call of method with params.
std::string xmlrpc_call(const std::string& method, const std::vector<XValue>& params);

// The value of a <methodResponse>; throws XFault for a <fault>, and
// std::runtime_error where the text is not an answer.
XValue xmlrpc_answer(const std::string& body);

// One slot of a system.multicall: its value, or the fault's text.
struct XSlot {
  bool ok = false;
  XValue value;
  std::string fault;
};

// The body of system.multicall of method once with each params.
std::string xmlrpc_multicall(const std::string& method,
                             const std::vector<std::vector<XValue>>& params);

// The slots of a multicall's answer, one a call; throws as xmlrpc_answer,
// and where the answer has not one slot a call.
std::vector<XSlot> xmlrpc_slots(const std::string& body, std::size_t calls);

}  // namespace dkc
