// SPDX-License-Identifier: GPL-2.0-or-later
#include "lava/xmlrpc.hpp"

#include <cstdlib>

namespace dkc {

namespace {

// Writes XML-RPC calls as XML text and reads answers back into XValue trees. Outward, call_body
// wraps the method name and parameters while write_value recurses through arrays and structs.
// Inward, a Reader keeps one position in the body and descends from answer into value, both built
// on tag, peek, expect and text. An answer it cannot read ends in std::runtime_error and a fault
// in XFault, which derives from it, so a caller that tells them apart catches XFault first. A
// multicall packs several calls of one method into one request, and xmlrpc_slots splits the answer
// by position.
void escape_into(std::string& out, const std::string& text) {
  for (const char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
}

// Appends to out, so nested values are written in place by recursion. Just the field that kind
// selects is read.
void write_value(std::string& out, const XValue& v) {
  out += "<value>";
  switch (v.kind) {
    case XValue::Kind::nil:
      out += "<nil/>";
      break;
    case XValue::Kind::boolean:
      out += v.boolean ? "<boolean>1</boolean>" : "<boolean>0</boolean>";
      break;
    case XValue::Kind::integer:
      out += "<int>" + std::to_string(v.integer) + "</int>";
      break;
    case XValue::Kind::real:
      // Fixed notation with six decimals: 0.5 goes out as 0.500000, with no exponent.
      out += "<double>" + std::to_string(v.real) + "</double>";
      break;
    case XValue::Kind::string:
    case XValue::Kind::binary:
      out += "<string>";
      escape_into(out, v.text);
      out += "</string>";
      break;
    case XValue::Kind::array:
      out += "<array><data>";
      for (const XValue& i : v.items) write_value(out, i);
      out += "</data></array>";
      break;
    case XValue::Kind::structure:
      out += "<struct>";
      // Members go out in the order they were added; their names are free text too and need the
      // same escaping as strings.
      for (const auto& m : v.members) {
        out += "<member><name>";
        escape_into(out, m.first);
        out += "</name>";
        write_value(out, m.second);
        out += "</member>";
      }
      out += "</struct>";
      break;
  }
  out += "</value>";
}

std::string call_body(const std::string& method, const std::vector<XValue>& params) {
  std::string out = "<?xml version=\"1.0\"?>\n<methodCall><methodName>";
  escape_into(out, method);
  out += "</methodName><params>";
  for (const XValue& p : params) {
    out += "<param>";
    write_value(out, p);
    out += "</param>";
  }
  return out + "</params></methodCall>\n";
}

// 'a' gives 26 and '0' gives 52. '=' and white space give -1 like any foreign character, so
// decode_base64 drops them before asking.
int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The reader of one answer: the tags it needs, in order, no more.
class Reader {
 public:
  explicit Reader(const std::string& text) : s_(text) {}

  // Being noreturn, it lets callers go on without a return of their own. The byte told is where
  // the reader stands, which is past a tag already taken.
  [[noreturn]] void bad(const std::string& why) const {
    throw std::runtime_error("not an XML-RPC answer: " + why + " at byte " + std::to_string(at_));
  }

  // Loops because white space, declarations and comments may follow one another. Just tag() calls
  // it, so the white space inside a string's text is kept.
  void space() {
    for (;;) {
      while (at_ < s_.size() &&
             (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
        at_++;
      // at_ never passes s_.size(), which compare needs: at the very end it compares an empty rest
      // and finds no match, while a position beyond it would throw std::out_of_range.
      if (s_.compare(at_, 2, "<?") == 0 || s_.compare(at_, 4, "<!--") == 0) {
        const bool comment = s_[at_ + 1] == '!';
        const auto end = s_.find(comment ? "-->" : "?>", at_);
        if (end == std::string::npos) bad("an unended declaration");
        at_ = end + (comment ? 3 : 2);
        continue;
      }
      return;
    }
  }

  // The next tag's name: "value", "/value", "nil/"; the reader past it.
  std::string tag() {
    space();
    if (at_ >= s_.size() || s_[at_] != '<') bad("no tag");
    const auto end = s_.find('>', at_);
    if (end == std::string::npos) bad("an unended tag");
    // "<nil />" gives "nil /" here; the cut at the space leaves "nil" and the slash is put back,
    // so callers see "nil/" for both spellings.
    std::string name = s_.substr(at_ + 1, end - at_ - 1);
    // No attributes in XML-RPC; an empty tag's space before "/>" goes.
    if (const auto sp = name.find_first_of(" \t\r\n"); sp != std::string::npos)
      name = name.substr(0, sp) + (name.back() == '/' ? "/" : "");
    at_ = end + 1;
    return name;
  }

  // Puts the position back to before any skipped space, so the same tag can be read again. A
  // malformed tag throws here as it does in tag().
  std::string peek() {
    const auto keep = at_;
    std::string name = tag();
    at_ = keep;
    return name;
  }

  void expect(const std::string& name) {
    const std::string got = tag();
    if (got != name) bad("<" + got + "> where <" + name + "> was due");
  }

  // Text up to the next tag, entities decoded.
  std::string text() {
    std::string out;
    while (at_ < s_.size() && s_[at_] != '<') {
      if (s_[at_] != '&') {
        out += s_[at_++];
        continue;
      }
      const auto end = s_.find(';', at_);
      if (end == std::string::npos) bad("an unended entity");
      const std::string e = s_.substr(at_ + 1, end - at_ - 1);
      // Past the entity before it is decoded: what it yields is not scanned again, so "&amp;lt;"
      // becomes "&lt;" and not "<".
      at_ = end + 1;
      if (e == "amp")
        out += '&';
      else if (e == "lt")
        out += '<';
      else if (e == "gt")
        out += '>';
      else if (e == "quot")
        out += '"';
      else if (e == "apos")
        out += '\'';
      else if (e.size() > 1 && e[0] == '#')
        utf8(out, e[1] == 'x' ? std::strtoul(e.c_str() + 2, nullptr, 16)
                              : std::strtoul(e.c_str() + 1, nullptr, 10));
      else
        bad("the entity &" + e + ";");
    }
    // A CDATA section is copied as it stands, entities included, and the text after it is joined
    // on: "a<![CDATA[<b>]]>c" gives "a<b>c".
    if (s_.compare(at_, 9, "<![CDATA[") == 0) {
      const auto end = s_.find("]]>", at_);
      if (end == std::string::npos) bad("an unended CDATA");
      out += s_.substr(at_ + 9, end - at_ - 9);
      at_ = end + 3;
      return out + text();
    }
    return out;
  }

  // Appends a character reference's code point as UTF-8: 233 (0xe9) becomes the bytes 0xc3 0xa9,
  // and 0x20ac becomes 0xe2 0x82 0xac.
  static void utf8(std::string& out, unsigned long c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }

  // A scalar's text up to its closing tag.
  std::string scalar(const std::string& name) {
    // The opening tag is already taken. Text stops at any tag, so an element nested in a scalar is
    // refused by expect.
    std::string t = text();
    expect("/" + name);
    return t;
  }

  // Reads one value from its opening to its closing tag, calling itself for array items and struct
  // members.
  XValue value() {
    XValue v;
    std::string name = tag();
    if (name == "value/") {
      v.kind = XValue::Kind::string;
      return v;
    }
    if (name != "value") bad("<" + name + "> where <value> was due");
    // A value without a type's tag is a string.
    const auto keep = at_;
    // Read before it is known whether a type's tag follows. If "/value" is next, this was the
    // string, white space and all; otherwise the reader goes back, and tag() skips blanks but
    // refuses other text before the type.
    const std::string bare = text();
    if (peek() == "/value") {
      expect("/value");
      v.kind = XValue::Kind::string;
      v.text = bare;
      return v;
    }
    at_ = keep;
    name = tag();
    if (name == "nil/") {
      v.kind = XValue::Kind::nil;
    } else if (name == "string/") {
      v.kind = XValue::Kind::string;
    } else if (name == "string" || name == "dateTime.iso8601") {
      // A time stays its text (20261224T14:34:52), as lava_time reads it.
      v.kind = XValue::Kind::string;
      v.text = scalar(name);
    } else if (name == "int" || name == "i4" || name == "i8") {
      v.kind = XValue::Kind::integer;
      const std::string t = scalar(name);
      char* end = nullptr;
      v.integer = std::strtoll(t.c_str(), &end, 10);
      // *end is the first character strtoll did not take, so "12a" is refused. An empty text
      // leaves nothing over and needs its own test.
      if (t.empty() || *end) bad("the integer '" + t + "'");
    } else if (name == "boolean") {
      v.kind = XValue::Kind::boolean;
      const std::string t = scalar(name);
      if (t != "0" && t != "1") bad("the boolean '" + t + "'");
      v.boolean = t == "1";
    } else if (name == "double") {
      v.kind = XValue::Kind::real;
      v.real = std::strtod(scalar(name).c_str(), nullptr);
    } else if (name == "base64") {
      v.kind = XValue::Kind::binary;
      // The decoded bytes share the text field with strings; kind tells the two apart.
      v.text = decode_base64(scalar(name));
    } else if (name == "array") {
      v.kind = XValue::Kind::array;
      if (tag() != "data") bad("an array without <data>");
      while (peek() != "/data") v.items.push_back(value());
      expect("/data");
      expect("/array");
    } else if (name == "struct") {
      v.kind = XValue::Kind::structure;
      while (peek() == "member") {
        expect("member");
        expect("name");
        // Taken into a local first: the name precedes the value in the body, and the order in
        // which a call's arguments are evaluated is not fixed.
        std::string key = scalar("name");
        v.members.emplace_back(std::move(key), value());
        expect("/member");
      }
      expect("/struct");
    } else {
      bad("the type <" + name + ">");
    }
    // Each typed branch above stops just before this tag; the untyped forms have returned already.
    expect("/value");
    return v;
  }

  // Gathers six bits a digit and emits a byte once eight are there. For "TWE=": T and W make 12
  // bits, giving 'M' with 4 left; E makes 10, giving 'a' with 2 left, which are dropped. Older
  // bits shifted off the top of bits have been emitted by then.
  std::string decode_base64(const std::string& in) const {
    std::string out;
    unsigned int bits = 0;
    int have = 0;
    for (const char c : in) {
      if (c == '=' || c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
      const int d = base64_digit(c);
      if (d < 0) bad("base64 with '" + std::string(1, c) + "'");
      bits = (bits << 6) | static_cast<unsigned int>(d);
      have += 6;
      if (have >= 8) {
        have -= 8;
        out += static_cast<char>((bits >> have) & 0xff);
      }
    }
    return out;
  }

  // Returns the one parameter of a good answer; a fault leaves as an exception, never as a value.
  XValue answer() {
    expect("methodResponse");
    const std::string next = tag();
    if (next == "fault") {
      const XValue f = value();
      expect("/fault");
      const XValue* code = f.member("faultCode");
      // A faultCode that is absent or not an integer counts as 0.
      throw XFault(code && code->kind == XValue::Kind::integer ? code->integer : 0,
                   f.text_of("faultString"));
    }
    if (next != "params") bad("<" + next + "> where <params> was due");
    expect("param");
    XValue v = value();
    expect("/param");
    expect("/params");
    expect("/methodResponse");
    return v;
  }

 private:
  // A reference, not a copy: the body must outlive the Reader.
  const std::string& s_;
  std::size_t at_ = 0;
};

}  // namespace

XValue XValue::of(const std::string& s) {
  XValue v;
  v.kind = Kind::string;
  v.text = s;
  return v;
}

XValue XValue::of(long long i) {
  XValue v;
  v.kind = Kind::integer;
  v.integer = i;
  return v;
}

XValue XValue::list(std::vector<XValue> items) {
  XValue v;
  v.kind = Kind::array;
  v.items = std::move(items);
  return v;
}

// The first of two members with the same name wins. The pointer leads into this value, so it holds
// only while the value lives and its members stay unchanged.
const XValue* XValue::member(const std::string& name) const {
  for (const auto& m : members)
    if (m.first == name) return &m.second;
  return nullptr;
}

// Integers come back in decimal. An absent member, an empty string and any other kind all give "";
// use member() where the difference matters.
std::string XValue::text_of(const std::string& name) const {
  const XValue* m = member(name);
  if (!m) return "";
  if (m->kind == Kind::string) return m->text;
  if (m->kind == Kind::integer) return std::to_string(m->integer);
  return "";
}

// An empty message is replaced, so that what() still says something: code 4 gives "fault 4".
XFault::XFault(long long c, const std::string& message)
    : std::runtime_error(message.empty() ? "fault " + std::to_string(c) : message), code(c) {}

std::string xmlrpc_call(const std::string& method, const std::vector<XValue>& params) {
  return call_body(method, params);
}

// The Reader lasts just for this expression, within the life of body; the value returned holds its
// own strings.
XValue xmlrpc_answer(const std::string& body) { return Reader(body).answer(); }

std::string xmlrpc_multicall(const std::string& method,
                             const std::vector<std::vector<XValue>>& params) {
  XValue calls;
  calls.kind = XValue::Kind::array;
  for (const auto& p : params) {
    XValue call;
    call.kind = XValue::Kind::structure;
    call.members.emplace_back("methodName", XValue::of(method));
    call.members.emplace_back("params", XValue::list(p));
    calls.items.push_back(std::move(call));
  }
  // system.multicall takes a single parameter, the array of calls, hence the list of one.
  return call_body("system.multicall", {calls});
}

// Slot i answers call i, so a list of another length is refused rather than matched wrongly. A
// fault of the multicall as a whole comes out of xmlrpc_answer as XFault.
std::vector<XSlot> xmlrpc_slots(const std::string& body, std::size_t calls) {
  const XValue v = xmlrpc_answer(body);
  if (v.kind != XValue::Kind::array || v.items.size() != calls)
    throw std::runtime_error(
        "a multicall of " + std::to_string(calls) + " calls answered with " +
        (v.kind == XValue::Kind::array ? std::to_string(v.items.size()) : std::string("no list")));
  std::vector<XSlot> out;
  out.reserve(calls);
  for (const XValue& slot : v.items) {
    XSlot s;
    // A result comes wrapped in a list of one, which keeps a result that is itself a struct apart
    // from a fault.
    if (slot.kind == XValue::Kind::array && slot.items.size() == 1) {
      s.ok = true;
      s.value = slot.items.front();
    } else if (slot.kind == XValue::Kind::structure && slot.member("faultString")) {
      s.fault = slot.text_of("faultString");
      // Falls back to the code, in the same form as XFault, when faultString gives no text.
      if (s.fault.empty()) s.fault = "fault " + slot.text_of("faultCode");
    } else {
      // One unreadable slot fails the whole answer, the slots already read included.
      throw std::runtime_error("a multicall slot that is neither a value nor a fault");
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace dkc
