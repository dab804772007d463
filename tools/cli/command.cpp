// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/command.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>
#include <sstream>

namespace dkc::cli {

namespace {

constexpr std::size_t width = 78;
// Where an option's description starts in the help.
constexpr std::size_t column = 20;

std::vector<std::string> paragraphs(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l.empty()) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += (cur.empty() ? "" : "\n") + l;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Every line starts with two spaces: shown as it is.
bool preformatted(const std::string& p) {
  std::istringstream in(p);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("  ", 0) != 0) return false;
  return true;
}

// The words of text in lines of at most width, each after indent (the
// first after the caller's own start, first columns in).
std::string wrap(const std::string& text, std::size_t indent, std::size_t first) {
  std::istringstream in(text);
  std::string out, word;
  std::size_t at = first;
  bool start = true;
  while (in >> word) {
    if (!start && at + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      at = indent;
      start = true;
    }
    if (!start) {
      out += ' ';
      at++;
    }
    out += word;
    at += word.size();
    start = false;
  }
  return out;
}

std::string text_block(const std::string& text, std::size_t indent) {
  std::string out;
  for (const auto& p : paragraphs(text)) {
    if (!out.empty()) out += "\n";
    out += preformatted(p) ? p + "\n" : std::string(indent, ' ') + wrap(p, indent, indent) + "\n";
  }
  return out;
}

bool shown(const CLI::Option* o, const CLI::App& app) {
  return o != app.get_help_ptr() && !o->get_group().empty() && o->get_group() != hidden;
}

// The value's name, without the checks' descriptions CLI11 adds.
std::string value_name(const CLI::Option* o) {
  const std::string t = o->get_type_name();
  return t.substr(0, t.find(':'));
}

bool is_flag(const CLI::Option* o) { return value_name(o).empty(); }

std::string option_words(const CLI::Option* o) {
  std::string words = o->get_name(false, true);
  for (std::size_t at = 0; (at = words.find(',', at)) != std::string::npos; at += 2)
    words.replace(at, 1, ", ");
  if (!is_flag(o)) words += " " + value_name(o);
  return words;
}

// One option's or operand's lines in the help.
std::string entry(const std::string& what, const CLI::Option* o) {
  std::string words = "  " + what;
  if (words.size() + 2 > column)
    words += "\n" + std::string(column, ' ');
  else
    words.resize(column, ' ');
  return words + wrap(o->get_description(), column, column) + "\n";
}

std::vector<const CLI::Option*> options_of(const CLI::App& app, bool positional) {
  std::vector<const CLI::Option*> out;
  for (const CLI::Option* o : app.get_options())
    if (shown(o, app) && o->get_positional() == positional) out.push_back(o);
  return out;
}

// "a", "a or b", "a, b or c".
std::string or_list(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); i++) {
    if (i > 0) out += i + 1 == words.size() ? " or " : ", ";
    out += words[i];
  }
  return out;
}

std::vector<const CLI::App*> subcommands_of(const CLI::App& app) {
  std::vector<const CLI::App*> out;
  for (const CLI::App* s : app.get_subcommands([](const CLI::App*) { return true; }))
    if (!s->get_group().empty()) out.push_back(s);
  return out;
}

// The options of app as the usage line has them, the alternative's apart.
std::string usage_words(const CLI::App& app, const std::vector<std::string>& alternative) {
  std::string main, second;
  for (const CLI::Option* o : options_of(app, false)) {
    const std::string name = o->get_name();
    const std::string words = is_flag(o) ? name : name + " " + value_name(o);
    const auto it = std::find(alternative.begin(), alternative.end(), name);
    if (it == alternative.end())
      main.append(" [").append(words).append("]");
    else if (it == alternative.begin())
      second.insert(0, " | " + words);
    else
      second.append(" [").append(words).append("]");
  }
  for (const CLI::Option* o : options_of(app, true)) main += " " + value_name(o);
  return main + second;
}

// The chain of apps from the command to sub.
std::vector<const CLI::App*> chain(const CLI::App* sub) {
  std::vector<const CLI::App*> out;
  for (const CLI::App* a = sub; a; a = a->get_parent()) out.insert(out.begin(), a);
  return out;
}

std::string roff(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else if (c == '|')
      out += "|\\:";  // where a long list of names may break
    else
      out += c;
  }
  // A line that starts with a dot or a quote would be a request.
  std::string safe;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && (l[0] == '.' || l[0] == '\'')) safe += "\\&";
    safe += l + "\n";
  }
  return safe;
}

std::string roff_block(const std::string& text) {
  std::string out;
  for (const auto& p : paragraphs(text)) {
    if (preformatted(p))
      out += ".PP\n.nf\n" + roff(p) + ".fi\n";
    else
      out += ".PP\n" + roff(wrap(p, 0, 0));
  }
  return out;
}

// A line's words for roff, without its newline.
std::string words_of(const std::string& text) {
  std::string r = roff(text);
  r.pop_back();
  return r;
}

// Bold, or italic for a value's name.
std::string font(const char* f, const std::string& text) {
  return std::string("\\f") + f + words_of(text) + "\\fR";
}

std::string roff_options(const CLI::App& app) {
  std::string out;
  for (const CLI::Option* o : options_of(app, false)) {
    std::string names = o->get_name(false, true);
    for (std::size_t at = 0; (at = names.find(',', at)) != std::string::npos; at += 2)
      names.replace(at, 1, ", ");
    out += ".TP\n" + font("B", names);
    if (!is_flag(o)) out += " " + font("I", value_name(o));
    out += "\n" + roff(o->get_description());
  }
  for (const CLI::Option* o : options_of(app, true))
    if (!o->get_description().empty())
      out += ".TP\n" + font("I", value_name(o)) + "\n" + roff(o->get_description());
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool installed_names = false;

std::string program_name(const std::string& program) {
  if (!installed_names) return program;
  if (program == "lava/devices/render") return "dkc lava-devices";
  for (const char* prefix : {"tools/dkc ", "tools/"})
    if (program.rfind(prefix, 0) == 0) return "dkc " + program.substr(std::strlen(prefix));
  return "dkc " + program;
}

Command::Command(const std::string& program, const std::string& description)
    : app(description, program_name(program)) {}

std::string Command::usage(const CLI::App* sub) const {
  std::string out = "usage: " + app.get_name();
  const bool own = !sub || sub == &app;
  for (const CLI::App* a : chain(sub ? sub : &app)) {
    if (a != &app)
      out += " " + a->get_name();
    else if (!own && !shared_options)
      continue;
    out += usage_words(*a, a == &app ? alternative : std::vector<std::string>{});
  }
  if (own) {
    if (app.get_require_subcommand_min() > 0) out += " COMMAND [OPTION...]";
    out += usage_tail;
  }
  return out;
}

std::string Command::help(const CLI::App* sub) const {
  const CLI::App& a = sub ? *sub : app;
  std::string out = usage(&a) + "\n";
  if (!a.get_description().empty()) out += "\n" + text_block(a.get_description(), 0);
  std::string options;
  for (const CLI::Option* o : options_of(a, false)) options += entry(option_words(o), o);
  // The operands after them, as the usage line names them.
  for (const CLI::Option* o : options_of(a, true))
    if (!o->get_description().empty()) options += entry(value_name(o), o);
  if (!options.empty()) out += "\n" + options;
  std::string commands;
  for (const CLI::App* s : subcommands_of(a)) {
    std::string words = "  " + s->get_name();
    words.resize(std::max(column, words.size() + 2), ' ');
    commands += words + wrap(s->get_description(), column, words.size()) + "\n";
  }
  if (!commands.empty()) out += "\ncommands (COMMAND --help tells more):\n" + commands;
  if (&a == &app)
    for (const Section& s : sections) {
      std::string title = s.title;
      for (std::size_t i = 1; i < title.size(); i++)
        title[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(title[i])));
      out += "\n" + title + ":\n" + text_block(s.text, 2);
    }
  return out;
}

std::string Command::manual(const std::string& name, const std::string& summary) const {
  std::string out = ".TH " + words_of(upper(name)) +
                    " 1 \"\" \"detach\\-kill\\-check\" \"detach\\-kill\\-check tools\"\n";
  // Left-adjusted, unhyphenated: names and usage lines are words to type.
  out += ".ad l\n.nh\n";
  out += ".SH NAME\n" + roff(name + " - " + summary);
  out += ".SH SYNOPSIS\n";
  const auto subs = subcommands_of(app);
  std::vector<const CLI::App*> forms = {&app};
  forms.insert(forms.end(), subs.begin(), subs.end());
  for (std::size_t i = 0; i < forms.size(); i++) {
    if (i) out += ".br\n";
    out += roff(usage(forms[i]).substr(7));
  }
  out += ".SH DESCRIPTION\n" + roff_block(app.get_description());
  const std::string options = roff_options(app);
  if (!options.empty()) out += ".SH OPTIONS\n" + options;
  if (!subs.empty()) {
    out += ".SH COMMANDS\n";
    for (const CLI::App* s : subs) {
      out += ".SS " + roff(s->get_name()) + roff_block(s->get_description());
      out += roff_options(*s);
    }
  }
  for (const Section& s : sections) out += ".SH " + roff(s.title) + roff_block(s.text);
  return out;
}

bool Command::parse(const Args& args) {
  std::vector<std::string> argv(args.rbegin(), args.rend() - 1);
  try {
    app.parse(argv);
  } catch (const CLI::CallForHelp&) {
    const CLI::App* a = &app;
    while (!a->get_subcommands().empty()) a = a->get_subcommands().front();
    std::cout << help(a) << std::flush;
    return false;
  } catch (const CLI::ParseError& e) {
    throw Fail(on_error ? on_error(e) : usage(), status);
  } catch (const Refused& e) {
    throw Fail(e.what(), status);
  }
  return true;
}

std::string Command::own_words(const CLI::ParseError& e) const {
  // The innermost command read: CLI11 throws where that one stopped.
  const CLI::App* a = &app;
  while (!a->get_subcommands().empty()) a = a->get_subcommands().front();
  if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    if (a->get_require_subcommand_min() > 0) {
      std::vector<std::string> names;
      for (const CLI::App* s : subcommands_of(*a)) names.push_back(s->get_name());
      return "no command given (" + or_list(names) + ")";
    }
    for (const CLI::Option* o : a->get_options())
      if (o->get_required() && o->count() == 0) return o->get_name() + " is required";
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    for (const CLI::App* s = a; s != nullptr; s = s->get_parent())
      if (!s->remaining().empty())
        return (s == &app ? std::string("it") : s->get_name()) + " takes no '" +
               s->remaining().front() + "'";
  }
  return e.what();
}

CLI::Option* refuse(CLI::Option* option, std::function<std::string(const std::string&)> why) {
  option->check(CLI::Validator(
      [why = std::move(why)](const std::string& value) {
        const std::string line = why(value);
        if (!line.empty()) throw Refused(line);
        return std::string();
      },
      ""));
  return option->trigger_on_parse();
}

CLI::Option* positive(CLI::Option* option, const std::string& not_whole,
                      const std::string& not_above, std::size_t digits) {
  const std::string name = option->get_name();
  return refuse(option, [=](const std::string& v) -> std::string {
    if (v.empty() || v.size() > digits || v.find_first_not_of("0123456789") != std::string::npos)
      return name + " " + not_whole;
    if (v.find_first_not_of('0') == std::string::npos)
      return name + " " + (not_above.empty() ? not_whole : not_above);
    return "";
  });
}

CLI::Option* in_range(CLI::Option* option, long low, long high) {
  const std::string line = option->get_name() + " takes a number from " + std::to_string(low) +
                           " to " + std::to_string(high) + ", not '";
  return refuse(option, [=](const std::string& v) -> std::string {
    if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
      return line + v + "'";
    const long n = std::stol(v);
    return n < low || n > high ? line + v + "'" : "";
  });
}

CLI::Option* one_of(CLI::Option* option, const std::vector<std::string>& words) {
  const std::string line = option->get_name() + " takes " + or_list(words) + ", not '";
  return refuse(option, [=](const std::string& v) -> std::string {
    return std::find(words.begin(), words.end(), v) == words.end() ? line + v + "'" : "";
  });
}

}  // namespace dkc::cli
