// SPDX-License-Identifier: GPL-2.0-or-later
// The LAVA module: the machine options split as the device type takes
// them, the written job read back field by field and taken by LAVA's own
// checks, the ramdisk's bytes, lava-run's log read into a verdict, and the
// tools' bad input refused in one line.
#include "lava/lava.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/sys.hpp"
#include "targets/targets.hpp"

namespace fs = std::filesystem;
using dkc::JobRequest;
using dkc::LavaMachine;

namespace {

// Set when the test is built, so the tests read the source tree from whatever folder they run in.
// It stands above definition_file because namespace-scope strings in one file are built from top
// to bottom, and definition_file is made from it.
const std::string source = DKC_SOURCE_DIR;
const std::string definition_file = source + "/lava/detach-kill-check.yaml";

// Loaded on the first call and shared by every test after it. If the load throws, the static stays
// unset and the next caller tries again, so the error appears inside a test, not before main.
const dkc::Targets& targets() {
  static const dkc::Targets t = dkc::Targets::load(source + "/targets");
  return t;
}

// Splits on newlines; a final newline adds no empty last line. "a\n" gives one line, "a\n\nb"
// gives three, and "" gives none, which lets the bad-input test count messages.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The target's name goes into the path unchanged, so each target with a [lava] part needs a
// dictionary named after it: arm64 reads lava/devices/qemu-arm64.yaml.
std::string device_of(const std::string& target) {
  std::string d = source;
  d += "/lava/devices/qemu-";
  d += target;
  return d + ".yaml";
}

// --- The machine options.

struct SplitCase {
  // One argument per element, as on a qemu command line. The split joins an option and its value
  // with a space when it lands in the extras: "-vga", "none" becomes "-vga none".
  std::vector<std::string> options;
  LavaMachine want;
};

// Holds nothing of its own; it only ties the test body to the cases listed below.
class MachineSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(MachineSplit, AsTheDeviceTypeTakesThem) {
  EXPECT_EQ(dkc::lava_machine(GetParam().options), GetParam().want);
}

// The expected values are in the order machine, cpu, extras. "-M" and "-machine" both fill the
// machine, with the flag dropped and the commas in the value kept. In the last case "-nodefaults"
// is followed by "-M", so it stands alone, while "-bios" takes "default".
INSTANTIATE_TEST_SUITE_P(
    Options, MachineSplit,
    testing::Values(SplitCase{{}, {}},
                    SplitCase{{"-M", "virt", "-cpu", "cortex-a57"}, {"virt", "cortex-a57", {}}},
                    SplitCase{{"-machine", "q35"}, {"q35", "", {}}},
                    SplitCase{{"-M", "pseries,x-vof=on", "-vga", "none"},
                              {"pseries,x-vof=on", "", {"-vga none"}}},
                    // A value never starts with "-": such an option stands
                    // alone, wherever it is.
                    SplitCase{{"-nodefaults", "-M", "virt", "-bios", "default", "-no-reboot"},
                              {"virt", "", {"-nodefaults", "-bios default", "-no-reboot"}}}));

// The job's context and the device dictionary come from the same split: a
// target whose machine changed without a new rendering is caught here.
TEST(LavaMachine, EveryDeviceDictionaryHoldsItsTargetsMachine) {
  // Counts the targets really compared, so that the loop cannot pass by skipping every one of
  // them.
  int seen = 0;
  for (const dkc::Target& t : targets().targets()) {
    if (!t.lava) continue;
    seen++;
    const std::string device = device_of(t.name);
    const YAML::Node qemu =
        YAML::LoadFile(device)["actions"]["boot"]["methods"]["qemu"]["parameters"];
    // Stops here when the path is not in the dictionary, since the lookups below need a map.
    ASSERT_TRUE(qemu.IsMap()) << device;
    EXPECT_EQ(qemu["command"].as<std::string>(), t.vm->qemu) << device;
    // Both lists go into one set, so an option may stand in either and in any order. Options the
    // target does not name are let through: the test asks that the target's are there, not that
    // they are the only ones.
    std::set<std::string> given;
    for (const char* key : {"options", "extra"})
      if (qemu[key])
        for (const auto& o : qemu[key]) given.insert(o.as<std::string>());
    const LavaMachine m = dkc::lava_machine(t.vm->machine);
    if (!m.machine.empty()) {
      // The split keeps only the value, so the long flag is put back whichever spelling the target
      // used: "-M virt" in the target is looked for as "-machine virt" in the dictionary.
      EXPECT_TRUE(given.count("-machine " + m.machine)) << device;
    }
    if (!m.cpu.empty()) {
      EXPECT_TRUE(given.count("-cpu " + m.cpu)) << device;
    }
    for (const auto& o : m.extra) EXPECT_TRUE(given.count(o)) << device << ": " << o;
  }
  // A floor, not an exact count: a new target with a dictionary needs no change here, but dropping
  // below seven fails.
  EXPECT_GE(seen, 7);
}

TEST(LavaDevice, TemplateSetsTheTargetsMachine) {
  const std::string arm64 = dkc::device_template(targets().at("arm64"));
  EXPECT_NE(arm64.find("{% extends 'qemu.jinja2' %}\n"), std::string::npos);
  EXPECT_NE(arm64.find("{% set arch = 'arm64' %}\n"), std::string::npos);
  // One search over both lines also fixes their order and that nothing stands between them.
  EXPECT_NE(arm64.find("{% set machine = 'virt' %}\n{% set cpu = 'cortex-a57' %}\n"),
            std::string::npos);
  // arm64's machine splits without extras, and then the template has no such line at all, not an
  // empty list.
  EXPECT_EQ(arm64.find("extra_options"), std::string::npos);
  // What the caller adds goes before the machine's own extras.
  EXPECT_NE(dkc::device_template(targets().at("ppc64el"), {"-cpu power9"})
                .find("{% set extra_options = ['-cpu power9', '-vga none'] %}\n"),
            std::string::npos);
}

// The shipped dictionaries give every machine option; one that lost its
// -machine or ran another qemu is told.
TEST(LavaDevice, MissingOptionsAndTheWrongQemuAreTold) {
  for (const dkc::Target& t : targets().targets())
    if (t.lava) {
      EXPECT_EQ(dkc::device_missing(t, dkc::read_whole(device_of(t.name))),
                std::vector<std::string>{})
          << t.name;
    }
  // A copy in memory is damaged; the shipped file stays as it is.
  std::string arm64 = dkc::read_whole(device_of("arm64"));
  // The newline in the search makes it match the whole value, so "-machine virt,highmem=off" would
  // not be found. The replacement below leaves the newline out, so the line still ends where it
  // did.
  const auto at = arm64.find("-machine virt\n");
  ASSERT_NE(at, std::string::npos);
  arm64.replace(at, std::string("-machine virt").size(), "-machine none");
  // The option comes back in the dictionary's spelling, "-machine virt", ready to be shown to the
  // user.
  EXPECT_EQ(dkc::device_missing(targets().at("arm64"), arm64),
            std::vector<std::string>{"-machine virt"});
  // Caught by hand because the whole message is compared, which EXPECT_THROW cannot do. The
  // ADD_FAILURE catches the case where nothing is thrown.
  try {
    dkc::device_missing(targets().at("armhf"), dkc::read_whole(device_of("arm64")));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "armhf: LAVA's arch arm runs qemu-system-aarch64, but the target's qemu is "
                 "qemu-system-arm");
  }
  // Valid YAML without a qemu part is an error, not a long list of missing options.
  EXPECT_THROW(dkc::device_missing(targets().at("arm64"), "actions: {}\n"), std::runtime_error);
}

// --- The job, written and read back.

struct JobCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  std::string label;
  std::string target;
  JobRequest request;
  // What the job must say.
  std::string name;
  // In the cases that set no timeouts the job's minutes are the boot's plus the test's plus 3: 2 +
  // 1 + 3 = 6 for x86_64, and 3 + 3 + 3 = 9 for armhf with 60 runs. A change to one default
  // therefore moves two numbers here.
  int job_minutes, boot_minutes, test_minutes;
  // Empty means the job's context has no such key; the test reads an absent key as an empty
  // string.
  std::string machine, cpu;
  std::vector<std::string> extra;
  std::string append;  // the kernel's command line
  // Separated by spaces, in the order the job must give them. The expected test case names are
  // made from this list too.
  std::string abis;
  // The program the check is run under, or empty for none.
  std::string wrap;
};

// Lets a case in the table below change a few fields in place while the others keep JobRequest's
// own defaults.
JobRequest request(const std::function<void(JobRequest&)>& f) {
  JobRequest r;
  f(r);
  return r;
}

std::string job_text(const JobCase& c) {
  return dkc::write_job(dkc::make_job(targets().at(c.target), c.request, "6.1.0-9-test",
                                      "/k/vmlinuz", "/r/ramdisk.cpio",
                                      dkc::inline_definition(definition_file)));
}

// A colon followed by a space, double quotes and a backslash each break a plain or carelessly
// quoted YAML string, so the name survives only if the writer quotes it properly. It must stay
// above job_cases, which copies it while being built.
const std::string quoted_name = "dkc: \"quoted\" \\ name";

// The values follow JobCase's fields by position, so a new field must be added at the same place
// in every case. The first entry must stay the plain x86_64 job: ALabsDeviceTypeAndUrls takes it
// by index.
const JobCase job_cases[] = {
    {"x86_64",
     "x86_64",
     {},
     "detach-kill-check on 6.1.0-9-test",
     6,
     2,
     1,
     "",
     "",
     {},
     "console=ttyS0 panic=-1 loglevel=4 cryptomgr.notests 8250.nr_uarts=1 syscall.x32=y "
     "no_timer_check",
     "x86_64 i386 x32",
     ""},
    {"arm64",
     "arm64",
     {},
     "detach-kill-check on 6.1.0-9-test",
     6,
     2,
     1,
     "virt",
     "cortex-a57",
     {},
     "console=ttyAMA0 panic=-1 loglevel=4 cryptomgr.notests",
     "arm64 armhf",
     ""},
    // 60 runs of one build: two more test minutes.
    {"armhf_repeat",
     "armhf",
     request([](JobRequest& r) {
       // The test minutes grow with the runs: 3 for these 60, 2 for the 45 in x86_64_abis, and 1
       // where repeat is left alone.
       r.repeat = 60;
       // Replaces the target's own console in the command line; the other kernel arguments stay.
       r.console = "ttyAMA1";
     }),
     "detach-kill-check on 6.1.0-9-test",
     9,
     3,
     3,
     "virt,highmem=off",
     "cortex-a15",
     {},
     "console=ttyAMA1 panic=-1 loglevel=4 cryptomgr.notests",
     "armhf",
     ""},
    {"ppc64el_fault_git",
     "ppc64el",
     request([](JobRequest& r) {
       // Shows up as the wrapper, /usr/bin/no-kill-detach, in the WRAP the definition gets.
       r.no_kill_detach = true;
       // Turns the definition from an inline one into a git one, so this case takes the other
       // branch of ReadsBackFieldByField.
       r.git = "https://git.example.org/detach-kill-check.git";
     }),
     "detach-kill-check on 6.1.0-9-test",
     7,
     3,
     1,
     "pseries,x-vof=on,usb=off,cap-cfpc=broken,cap-sbbc=broken,cap-ibs=broken,cap-ccf-assist=off",
     "",
     {"-vga none"},
     "console=hvc0 panic=-1 loglevel=4 cryptomgr.notests",
     "ppc64el",
     "/usr/bin/no-kill-detach"},
    {"riscv64_bios",
     "riscv64",
     {},
     "detach-kill-check on 6.1.0-9-test",
     7,
     3,
     1,
     "virt",
     "",
     {"-bios default"},
     "console=ttyS0 panic=-1 loglevel=4 cryptomgr.notests",
     "riscv64",
     ""},
    {"s390x_options",
     "s390x",
     request([](JobRequest& r) {
       r.name = quoted_name;
       // Timeouts that are given are taken as they are, in place of those worked out from the
       // target and the runs.
       r.job_minutes = 9;
       r.boot_minutes = 4;
       r.test_minutes = 2;
     }),
     quoted_name,
     9,
     4,
     2,
     "s390-ccw-virtio",
     "",
     {},
     "console=ttysclp0 panic=-1 loglevel=4 cryptomgr.notests",
     "s390x s390",
     ""},
    {"x86_64_abis",
     "x86_64",
     request([](JobRequest& r) {
       // Narrows the run to one ABI; without it the same target checks x86_64, i386 and x32.
       r.abis = {"i386"};
       r.repeat = 45;
     }),
     "detach-kill-check on 6.1.0-9-test",
     7,
     2,
     2,
     "",
     "",
     {},
     "console=ttyS0 panic=-1 loglevel=4 cryptomgr.notests 8250.nr_uarts=1 syscall.x32=y "
     "no_timer_check",
     "i386",
     ""},
};

// The parameterized tests run as Targets/JobWriter, so the plain TESTs named JobWriter do not
// clash with this fixture.
class JobWriter : public testing::TestWithParam<JobCase> {};

// A lab's job: its own device type and HTTP URLs, the rest as lava-run's.
TEST(JobWriter, ALabsDeviceTypeAndUrls) {
  const JobCase& c = job_cases[0];
  dkc::LavaJob job = dkc::make_job(targets().at(c.target), c.request, "6.1.0-9-test", "/k/vmlinuz",
                                   "/r/ramdisk.cpio", dkc::inline_definition(definition_file));
  EXPECT_EQ(job.device_type, "qemu");
  // Must be written before the fields below are changed, as it is the text the lab's job is
  // compared with.
  const std::string local = dkc::write_job(job);
  job.device_type = "qemu-x86_64";
  job.kernel_url = "http://127.0.0.1:8080/1/vmlinuz";
  job.ramdisk_url = "http://127.0.0.1:8080/1/ramdisk.cpio";
  const std::string text = dkc::write_job(job);
  const YAML::Node lab = YAML::Load(text);
  EXPECT_EQ(lab["device_type"].as<std::string>(), "qemu-x86_64");
  const YAML::Node images = lab["actions"][0]["deploy"]["images"];
  EXPECT_EQ(images["kernel"]["url"].as<std::string>(), job.kernel_url);
  EXPECT_EQ(images["ramdisk"]["url"].as<std::string>(), job.ramdisk_url);
  // Nothing else differs.
  std::string back = text;
  // Puts the local values back one by one and compares the whole text, so an unplanned difference
  // anywhere fails. Only the first match of each is replaced: a value written twice would leave
  // one behind. A value that is not found makes replace throw, which fails the test too.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"qemu-x86_64", "qemu"},
           {job.kernel_url, "file:///k/vmlinuz"},
           {job.ramdisk_url, "file:///r/ramdisk.cpio"}})
    back.replace(back.find(from), from.size(), to);
  EXPECT_EQ(back, local);
}

TEST_P(JobWriter, ReadsBackFieldByField) {
  const JobCase& c = GetParam();
  const dkc::Target& t = targets().at(c.target);
  // FAIL returns from the test, which keeps the later uses of t.lava from reading an empty value.
  if (!t.lava) FAIL() << c.target << " has no [lava]";
  const std::string text = job_text(c);
  const YAML::Node job = YAML::Load(text);
  EXPECT_EQ(job["device_type"].as<std::string>(), "qemu");
  EXPECT_EQ(job["job_name"].as<std::string>(), c.name);
  EXPECT_EQ(job["timeouts"]["job"]["minutes"].as<int>(), c.job_minutes);
  // The default for a single action follows the boot's timeout, while the connection's is 2
  // minutes in every case.
  EXPECT_EQ(job["timeouts"]["action"]["minutes"].as<int>(), c.boot_minutes);
  EXPECT_EQ(job["timeouts"]["connection"]["minutes"].as<int>(), 2);

  const YAML::Node context = job["context"];
  EXPECT_EQ(context["arch"].as<std::string>(), t.lava->arch);
  EXPECT_TRUE(context["no_kvm"].as<bool>());
  // The key is tested first because converting an absent node throws.
  EXPECT_EQ(context["machine"] ? context["machine"].as<std::string>() : "", c.machine);
  EXPECT_EQ(context["cpu"] ? context["cpu"].as<std::string>() : "", c.cpu);
  EXPECT_EQ(context["extra_options"] ? context["extra_options"].as<std::vector<std::string>>()
                                     : std::vector<std::string>{},
            c.extra);

  const YAML::Node actions = job["actions"];
  // Deploy, boot and test are taken by index below, so their number and order are part of what is
  // checked.
  ASSERT_EQ(actions.size(), 3U);
  const YAML::Node images = actions[0]["deploy"]["images"];
  EXPECT_EQ(actions[0]["deploy"]["to"].as<std::string>(), "tmpfs");
  // LAVA puts the file's path where {kernel} stands. The double quotes keep a command line with
  // spaces together as one argument of -append.
  EXPECT_EQ(images["kernel"]["image_arg"].as<std::string>(),
            "-kernel {kernel} -append \"" + c.append + "\"");
  EXPECT_EQ(images["kernel"]["url"].as<std::string>(), "file:///k/vmlinuz");
  EXPECT_EQ(images["ramdisk"]["image_arg"].as<std::string>(), "-initrd {ramdisk}");
  EXPECT_EQ(images["ramdisk"]["url"].as<std::string>(), "file:///r/ramdisk.cpio");
  EXPECT_EQ(images["ramdisk"]["format"].as<std::string>(), "cpio.newc");
  EXPECT_TRUE(images["ramdisk"]["overlays"]["lava"].as<bool>());

  const YAML::Node boot_action = actions[1]["boot"];
  EXPECT_EQ(boot_action["method"].as<std::string>(), "qemu");
  EXPECT_EQ(boot_action["timeout"]["minutes"].as<int>(), c.boot_minutes);
  // An empty string, not a null: LAVA waits for no banner.
  const YAML::Node banner = boot_action["parameters"]["kernel-start-message"];
  ASSERT_TRUE(banner.IsScalar());
  EXPECT_EQ(banner.Scalar(), "");
  // The same constant is looked for in the ramdisk's init by the Ramdisk test, so the two sides
  // cannot drift apart unseen.
  EXPECT_EQ(boot_action["prompts"][0].as<std::string>(), dkc::ramdisk_prompt);

  const YAML::Node test = actions[2]["test"];
  EXPECT_EQ(test["timeout"]["minutes"].as<int>(), c.test_minutes);
  ASSERT_EQ(test["definitions"].size(), 1U);
  const YAML::Node d = test["definitions"][0];
  EXPECT_EQ(d["name"].as<std::string>(), "detach-kill-check");
  const std::string repeat = std::to_string(c.request.repeat);
  // A git definition gets its values as parameters beside it; an inline one carries them in an
  // added first step.
  if (!c.request.git.empty()) {
    EXPECT_EQ(d["from"].as<std::string>(), "git");
    EXPECT_EQ(d["repository"].as<std::string>(), c.request.git);
    EXPECT_EQ(d["path"].as<std::string>(), "lava/detach-kill-check.yaml");
    const YAML::Node p = d["parameters"];
    EXPECT_EQ(p["ABIS"].as<std::string>(), c.abis);
    EXPECT_EQ(p["BIN"].as<std::string>(), "/usr/bin");
    // Strings, as LAVA passes them.
    EXPECT_EQ(p["REPEAT"].Tag(), "!");
    EXPECT_EQ(p["REPEAT"].as<std::string>(), repeat);
    EXPECT_EQ(p["WRAP"].as<std::string>(), c.wrap);
  } else {
    EXPECT_EQ(d["from"].as<std::string>(), "inline");
    EXPECT_EQ(d["path"].as<std::string>(), "inline/detach-kill-check.yaml");
    // What a lab's submit takes: no parameters beside it, no params in it.
    EXPECT_FALSE(d["parameters"]);
    for (const auto& kv : d["repository"])
      EXPECT_TRUE(std::set<std::string>({"metadata", "install", "run", "parse"})
                      .count(kv.first.as<std::string>()))
          << kv.first.as<std::string>();
    const YAML::Node steps = d["repository"]["run"]["steps"];
    const YAML::Node file_steps = YAML::LoadFile(definition_file)["run"]["steps"];
    // One more than the file has, for the step that sets the values. An ASSERT, because the loop
    // below indexes by the file's count.
    ASSERT_EQ(steps.size(), file_steps.size() + 1);
    // Shifted by one past the added step; the file's own steps must follow unchanged and in order.
    for (std::size_t i = 0; i < file_steps.size(); i++)
      EXPECT_EQ(steps[i + 1].as<std::string>(), file_steps[i].as<std::string>());
    // The first step sets what the file's params default: run by a shell,
    // it gives the run the values.
    const auto r = dkc::run(
        {"sh", "-c",
         steps[0].as<std::string>() + "printf '%s|' \"$ABIS\" \"$BIN\" \"$REPEAT\" \"$WRAP\""});
    // Each value ends in a bar, so an empty WRAP still shows: armhf_repeat gives
    // "armhf|/usr/bin|60||". The printf is joined straight onto the step, so the step must end its
    // last assignment itself, by a newline or a semicolon.
    EXPECT_EQ(r.out, c.abis + "|/usr/bin|" + repeat + "|" + c.wrap + "|");
  }
  // "arm64 armhf" gives detach-kill-check-arm64 and detach-kill-check-armhf. expected_cases has to
  // find the same names, in the same order, in git and inline jobs alike, though the two keep
  // their ABIs in different places.
  std::vector<std::string> cases;
  std::istringstream abis(c.abis);
  for (std::string a; abis >> a;) cases.push_back("detach-kill-check-" + a);
  EXPECT_EQ(dkc::expected_cases(job), cases);
}

// The label names each run, as in Targets/JobWriter.ReadsBackFieldByField/arm64.
INSTANTIATE_TEST_SUITE_P(Targets, JobWriter, testing::ValuesIn(job_cases),
                         [](const auto& info) { return info.param.label; });

TEST(JobWriter, InlineDefinitionKeepsOnlyWhatALabTakes) {
  const dkc::TempDir tmp;
  const std::string file = tmp.path() + "/def.yaml";
  // The unnamed stream is closed at the end of the statement, so the text is on disk before the
  // file is read. A named stream would still hold it in its buffer.
  std::ofstream(file) << "metadata: {format: Lava-Test Test Definition 1.0, name: x}\n"
                         "params: {ABIS: \"\"}\n"
                         "parameters: {BIN: /usr/bin}\n"
                         "parse: {fixupdict: {PASS: pass}}\n"
                         "run: {steps: [\"true\"]}\n";
  const YAML::Node body = dkc::inline_definition(file);
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.push_back(kv.first.as<std::string>());
  // The order is that of the result, not of the file: parse stands before run in the file and
  // after it here. params and parameters are both dropped.
  EXPECT_EQ(keys, (std::vector<std::string>{"metadata", "run", "parse"}));
  // Opening the file again empties it, so now it has neither metadata nor run.
  std::ofstream(file) << "params: {ABIS: \"\"}\n";
  EXPECT_THROW(dkc::inline_definition(file), std::runtime_error);
  std::ofstream(file) << "run: [unclosed\n";
  EXPECT_THROW(dkc::inline_definition(file), std::runtime_error);
}

// --- LAVA's own checks on every kind of job.

// Writes every target's inline and git job into dir; returns the files and
// their targets.
std::vector<std::pair<std::string, std::string>> every_job(const std::string& dir,
                                                           const std::string& url_file) {
  // Each target's inline job comes before its git job, and SubmitSchemaTakesEveryJob relies on
  // that when it takes the first file as an inline one.
  std::vector<std::pair<std::string, std::string>> out;
  for (const dkc::Target& t : targets().targets()) {
    if (!t.lava) continue;
    for (bool git : {false, true}) {
      JobRequest r;
      if (git) r.git = "https://git.example.org/detach-kill-check.git";
      // The wrapper goes with the git job, so two jobs per target cover both settings of both
      // options.
      r.no_kill_detach = git;
      // For example arm64.yaml and arm64-git.yaml. A second call with the same folder writes the
      // same names again.
      const std::string file = dir + "/" + t.name + (git ? "-git" : "") + ".yaml";
      dkc::write_file_atomic(
          file, dkc::write_job(dkc::make_job(t, r, "6.1.0-9-test", url_file, url_file,
                                             dkc::inline_definition(definition_file))));
      out.emplace_back(file, t.name);
    }
  }
  return out;
}

// Run with python3 -c, where sys.argv[1] is the first argument after the script. A refused job
// raises an exception, so the exit status gives the answer and stderr the reason.
const char* const submit_check =
    "import sys, yaml\n"
    "from lava_common.schemas import validate\n"
    "validate(yaml.safe_load(open(sys.argv[1])))\n";

// Imports just what submit_check needs, with the same interpreter, so a missing module skips the
// test instead of failing every job.
bool have_submit_schema() {
  return dkc::run({"/usr/bin/python3", "-c", "import yaml, lava_common.schemas"}).exit.ok();
}

// lava-server's submit check (lava_common's schema), strict as a lab runs it.
TEST(LavaChecks, SubmitSchemaTakesEveryJob) {
  if (!have_submit_schema()) GTEST_SKIP() << "lava_common is not installed (lava-common)";
  const dkc::TempDir tmp;
  for (const auto& [file, target] : every_job(tmp.path(), definition_file)) {
    const auto r = dkc::run({"/usr/bin/python3", "-c", submit_check, file});
    EXPECT_TRUE(r.exit.ok()) << file << ":\n" << r.err;
  }
  // The LAVA page's job for a lab's own device, as it stands there.
  const std::string readme = dkc::read_whole(source + "/doc/lava.md");
  const auto from = readme.find("<!-- lava from-git job -->\n```yaml\n");
  ASSERT_NE(from, std::string::npos);
  // The inner find ends the marker's line and the outer one ends the "```yaml" line, so one past
  // it is the first character of the job. The job then runs up to the next closing fence.
  const auto body = readme.find('\n', readme.find('\n', from) + 1) + 1;
  const std::string readme_job = tmp.path() + "/readme.yaml";
  dkc::write_file_atomic(readme_job, readme.substr(body, readme.find("```\n", body) - body));
  const auto rr = dkc::run({"/usr/bin/python3", "-c", submit_check, readme_job});
  EXPECT_TRUE(rr.exit.ok()) << rr.err;
  // The shape the lab refused, parameters beside the inline definition and
  // params in it, is refused here too; the same job without them is taken.
  auto check_job = [&](const YAML::Node& job) {
    // The same file is used for each edited job, so the jobs are checked one after another.
    const std::string file = tmp.path() + "/edited.yaml";
    YAML::Emitter e;
    e << job;
    dkc::write_file_atomic(file, e.c_str());
    return dkc::run({"/usr/bin/python3", "-c", submit_check, file});
  };
  YAML::Node job = YAML::LoadFile(every_job(tmp.path(), definition_file).front().first);
  // The job is taken first after only a trip through the emitter, so the refusal below comes from
  // the two edits and not from the rewriting.
  EXPECT_TRUE(check_job(job).exit.ok());
  // A yaml-cpp node is a handle: changes made through d change job itself. Assigning to a key that
  // is absent creates it.
  YAML::Node d = job["actions"][2]["test"]["definitions"][0];
  d["parameters"]["ABIS"] = "x86_64";
  d["repository"]["params"]["ABIS"] = "";
  const auto r = check_job(job);
  EXPECT_FALSE(r.exit.ok());
  // The reason must point at the definition, so a refusal for some unrelated cause does not count.
  EXPECT_NE(r.err.find("['definitions'][0]"), std::string::npos) << r.err;
}

// lava-run's own validation, each job on its target's device dictionary;
// the URLs name a file that is there (the validation looks at them).
TEST(LavaChecks, LavaRunValidatesEveryJobOnItsDevice) {
  if (!dkc::have_program("lava-run")) GTEST_SKIP() << "lava-run is not installed";
  // Declared before runs, so it is destroyed after them and the folder outlasts the Process
  // objects whose output goes there.
  const dkc::TempDir tmp;
  // All validations are started first and waited for afterwards, so they run side by side.
  std::vector<std::pair<std::string, dkc::Process>> runs;
  runs.reserve(16);
  int n = 0;
  for (const auto& [file, target] : every_job(tmp.path(), definition_file)) {
    dkc::Spawn s;
    // A number of its own gives each run its own output folder, v0, v1 and so on.
    const std::string id = std::to_string(n++);
    s.argv = {"lava-run", "--validate",      "--job-id", id, "--output-dir", tmp.path() + "/v" + id,
              "--device", device_of(target), file};
    s.stdout_path = file + ".log";
    s.stderr_path = "=stdout";
    runs.emplace_back(file, dkc::Process(s));
  }
  // The two minutes are for each wait, not for all together. On a failure the log is shown, or
  // nothing if it cannot be read.
  for (auto& [file, p] : runs)
    EXPECT_TRUE(p.wait(std::chrono::minutes(2)).ok()) << file << ":\n"
                                                      << dkc::read_file(file + ".log").value_or("");
}

// --- The ramdisk.

struct Entry {
  std::string path;
  // The full mode with the file type in it, so permissions must be masked out with 07777.
  unsigned mode;
  long long mtime;
  long long uid, gid;
  // Empty for anything that is not a symbolic link.
  std::string link;
  std::string data;
};

// Reads the archive in its stored order, which the test compares as well.
std::vector<Entry> read_cpio(const std::string& file) {
  std::vector<Entry> out;
  archive* a = archive_read_new();
  // Only the cpio format is turned on and no decompression, so a compressed ramdisk would not be
  // read.
  archive_read_support_format_cpio(a);
  EXPECT_EQ(archive_read_open_filename(a, file.c_str(), 10240), ARCHIVE_OK) << file;
  archive_entry* e;
  // Anything but ARCHIVE_OK ends the loop, the end of the archive included, so an archive cut
  // short shows up as missing paths in the caller. The entry belongs to the archive and is used
  // again for the next header, so its values are copied out.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Entry x{archive_entry_pathname(e),
            static_cast<unsigned>(archive_entry_mode(e)),
            static_cast<long long>(archive_entry_mtime(e)),
            archive_entry_uid(e),
            archive_entry_gid(e),
            archive_entry_symlink(e) ? archive_entry_symlink(e) : "",
            ""};
    // archive_read_data returns 0 at the end of the entry and a negative number on an error; both
    // end the loop.
    char buf[65536];
    la_ssize_t got;
    while ((got = archive_read_data(a, buf, sizeof buf)) > 0) x.data.append(buf, got);
    out.push_back(x);
  }
  archive_read_free(a);
  return out;
}

TEST(Ramdisk, SameBytesWhateverTheUmaskWithEveryFileInPlace) {
  const dkc::TempDir tmp;
  const std::string busybox = tmp.path() + "/busybox", script = tmp.path() + "/not-elf";
  dkc::write_file_atomic(busybox, "a busybox\n");
  dkc::write_file_atomic(script, "#!/bin/sh\necho not an ELF\n");
  // An ELF that strip knows (this host's), and a file it does not, kept
  // whole.
  const std::vector<std::pair<std::string, std::string>> programs = {
      {DKC_TOOLS, "usr/bin/detach-kill-check-x86_64"}, {script, "usr/bin/try-exec"}};
  // A work folder for each pass, so the second cannot pick up files made under the first one's
  // umask.
  fs::create_directories(tmp.path() + "/w1");
  fs::create_directories(tmp.path() + "/w2");
  dkc::pack_ramdisk(tmp.path() + "/w1", busybox, programs, tmp.path() + "/one.cpio");
  // With 077, files and folders created on disk lose the group's and others' bits: 0755 becomes
  // 0700. Equal archives show that the modes do not come from that. The umask belongs to the whole
  // process, so it is put back straight after.
  const mode_t old = ::umask(077);
  dkc::pack_ramdisk(tmp.path() + "/w2", busybox, programs, tmp.path() + "/two.cpio");
  ::umask(old);
  EXPECT_EQ(dkc::read_file(tmp.path() + "/one.cpio"), dkc::read_file(tmp.path() + "/two.cpio"));

  const std::vector<Entry> entries = read_cpio(tmp.path() + "/one.cpio");
  std::vector<std::string> paths;
  for (const Entry& e : entries) {
    paths.push_back(e.path);
    // Time and owner are fixed at zero; otherwise the bytes would change with the moment of the
    // build and the user who ran it.
    EXPECT_EQ(e.mtime, 0) << e.path;
    EXPECT_EQ(e.uid, 0) << e.path;
    EXPECT_EQ(e.gid, 0) << e.path;
    // A link's own permission bits are not checked.
    if (!e.link.empty()) continue;
    EXPECT_EQ(e.mode & 07777, 0755U) << e.path;
  }
  // Sorted, with each folder before what is in it. The kernel unpacks an initramfs in archive
  // order and does not create missing parents, so the order matters for more than equal bytes.
  EXPECT_EQ(paths, (std::vector<std::string>{".", "bin", "bin/busybox", "bin/sh", "dev", "init",
                                             "proc", "root", "sbin", "sys", "tmp", "usr", "usr/bin",
                                             "usr/bin/detach-kill-check-x86_64", "usr/bin/try-exec",
                                             "usr/sbin"}));
  // A path that is not there is reported and gives an empty entry, so the checks after it still
  // run.
  auto entry = [&](const std::string& p) {
    for (const Entry& e : entries)
      if (e.path == p) return e;
    ADD_FAILURE() << "no " << p;
    return Entry{};
  };
  // A relative link, so it resolves within bin wherever the tree is unpacked.
  EXPECT_EQ(entry("bin/sh").link, "busybox");
  EXPECT_EQ(entry("bin/busybox").data, "a busybox\n");
  EXPECT_EQ(entry("usr/bin/try-exec").data, dkc::read_whole(script));
  const std::string stripped = entry("usr/bin/detach-kill-check-x86_64").data;
  // The literal is split because a hex escape takes every hex digit after it: in "\x7fELF" the E
  // would become part of the number.
  EXPECT_EQ(stripped.rfind("\x7f"
                           "ELF",
                           0),
            0U);
  // Smaller than the program it was made from, so the symbols were really stripped and the file
  // was not just copied.
  EXPECT_LT(stripped.size(), fs::file_size(DKC_TOOLS));
  // The init's prompt is the one the job waits for.
  EXPECT_NE(entry("init").data.find(std::string("PS1='") + dkc::ramdisk_prompt + "'"),
            std::string::npos);
}

TEST(Ramdisk, AMissingFileOrFolderIsAnError) {
  const dkc::TempDir tmp;
  EXPECT_THROW(dkc::pack_ramdisk(tmp.path(), tmp.path() + "/none", {}, tmp.path() + "/r.cpio"),
               std::runtime_error);
  // The failed call must leave no archive that a later step could take for a finished one.
  EXPECT_FALSE(fs::exists(tmp.path() + "/r.cpio"));
  const std::string busybox = tmp.path() + "/busybox";
  dkc::write_file_atomic(busybox, "a busybox\n");
  fs::create_directories(tmp.path() + "/w");
  try {
    // Everything needed is there but the output's folder, so this reaches the writing of the
    // archive, whose errors carry the prefix checked below.
    dkc::pack_ramdisk(tmp.path() + "/w", busybox, {}, tmp.path() + "/no/such/r.cpio");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot pack the ramdisk: ", 0), 0U) << e.what();
  }
}

// --- lava-run's log.

std::string result(const std::string& c, const std::string& def, const std::string& r) {
  // The tag in ! "242" is YAML but not JSON, so the reader has to parse these lines as YAML. The
  // arguments go in unescaped and must hold no quotes or backslashes.
  return R"({"dt": "2026-12-24T11:38:44.7", "lvl": "results", "msg": {"case": ")" + c +
         R"(", "definition": ")" + def + R"(", "endtc": ! "242", "result": ")" + r + R"("}})";
}
// The definition's name has its number in front, "0_", unlike the results of LAVA's own steps,
// whose definition is "lava".
std::string check(const std::string& abi, const std::string& r) {
  return result("detach-kill-check-" + abi, "0_detach-kill-check", r);
}
std::string error(const std::string& msg) {
  return R"({"dt": "2026-12-24T11:38:45.0", "lvl": "error", "msg": ")" + msg + R"("})";
}
const std::string job_pass = result("job", "lava", "pass");
// Carries the reason and its type in the result itself, which result() does not write.
const std::string job_fail =
    R"({"lvl": "results", "msg": {"case": "job", "definition": "lava", "error_msg": "qemu died", "error_type": "Infrastructure", "result": "fail"}})";

struct LogCase {
  std::string label;
  std::vector<std::string> lines;
  // 0 when at least one case passed and none failed, 1 when a case failed, 2 when the log gives no
  // full answer.
  int status;
  // Whether the job itself ended well. It can be true with status 1 or 2, as when a case failed or
  // has no result.
  bool completed;
  std::vector<std::string> cases;  // "NAME: RESULT"
  std::string why;
};

class LogReader : public testing::TestWithParam<LogCase> {};

// lava-run's exit status is given as 1 in every case, and the "pass" case still expects 0: the
// verdict comes from the log. The number is seen only in the message about a missing job result.
TEST_P(LogReader, Verdict) {
  const LogCase& c = GetParam();
  std::string log;
  for (const auto& l : c.lines) log += l + "\n";
  const dkc::LavaVerdict v =
      dkc::read_lava_log(log, 1, {"detach-kill-check-x86_64", "detach-kill-check-i386"});
  EXPECT_EQ(v.status, c.status);
  EXPECT_EQ(v.completed, c.completed);
  std::vector<std::string> cases;
  cases.reserve(v.cases.size());
  for (const auto& x : v.cases) cases.push_back(x.name + ": " + x.result);
  EXPECT_EQ(cases, c.cases);
  EXPECT_EQ(v.why, c.why);
}

// Without a passing job result the list of cases is empty, even when one passed earlier. Which
// error is told depends on the case: no_job_result takes the last one, "boom", while job_failed
// adds the first one, "first", after the job's own reason. The "pass" case also has lines that are
// plain text, broken YAML or a list, and these must be passed over.
INSTANTIATE_TEST_SUITE_P(
    Logs, LogReader,
    testing::Values(LogCase{"pass",
                            {"lava-dispatcher, installed", "{ broken: [", "  - [1, 2]",
                             result("validate", "lava", "pass"), check("x86_64", "pass"),
                             check("i386", "pass"), job_pass},
                            0,
                            true,
                            {"detach-kill-check-x86_64: pass", "detach-kill-check-i386: pass"},
                            ""},
                    LogCase{"skip_and_pass",
                            {check("x86_64", "pass"), check("i386", "skip"), job_pass},
                            0,
                            true,
                            {"detach-kill-check-x86_64: pass", "detach-kill-check-i386: skip"},
                            ""},
                    LogCase{"fail",
                            {check("x86_64", "fail"), check("i386", "pass"), job_pass},
                            1,
                            true,
                            {"detach-kill-check-x86_64: fail", "detach-kill-check-i386: pass"},
                            ""},
                    LogCase{"no_job_result",
                            {check("x86_64", "pass"), error("first"), error("boom")},
                            2,
                            false,
                            {},
                            "lava-run gave no job result (status 1): boom"},
                    LogCase{"no_job_result_quiet",
                            {},
                            2,
                            false,
                            {},
                            "lava-run gave no job result (status 1): see its log"},
                    LogCase{"job_failed",
                            {error("first"), check("x86_64", "pass"), error("second"), job_fail},
                            2,
                            false,
                            {},
                            "the job did not complete: Infrastructure error: qemu died (first)"},
                    LogCase{"job_failed_unsaid",
                            {result("job", "lava", "incomplete")},
                            2,
                            false,
                            {},
                            "the job did not complete: unknown error: no reason logged"},
                    LogCase{"unfinished",
                            {check("x86_64", "pass"), result("lava-test-shell", "lava", "fail"),
                             error("exit 3"), job_pass},
                            2,
                            true,
                            {"detach-kill-check-x86_64: pass"},
                            "lava-test-shell did not finish: exit 3"},
                    LogCase{"missing",
                            {check("x86_64", "pass"), job_pass},
                            2,
                            true,
                            {"detach-kill-check-x86_64: pass"},
                            "no result for detach-kill-check-i386"},
                    LogCase{"only_skips",
                            {check("x86_64", "skip"), check("i386", "skip"), job_pass},
                            2,
                            true,
                            {"detach-kill-check-x86_64: skip", "detach-kill-check-i386: skip"},
                            "no test case passed or failed (skip, skip)"}),
    [](const auto& info) { return info.param.label; });

// With nothing expected, nothing can be missing, yet a job that ran no case must not count as a
// pass even with exit status 0.
TEST(LogReader, NoCaseRanWithoutExpectations) {
  const dkc::LavaVerdict v = dkc::read_lava_log(job_pass + "\n", 0, {});
  EXPECT_EQ(v.status, 2);
  EXPECT_EQ(v.why, "no test case passed or failed (none ran)");
}

// --- The tools' bad input: one line, status 2, no job.

struct BadInput {
  // The tool's name comes first, then its arguments.
  std::vector<std::string> args;
  // A part of the line, not the whole, so the paths in it may differ between machines.
  std::string says;
};

class BadInputTest : public testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, OneLineAndStatus2) {
  const BadInput& c = GetParam();
  // Only the tool that needs lava-run is skipped; the lava-job cases run everywhere.
  if (c.args[0] == "lava-run-local" && !dkc::have_program("lava-run"))
    GTEST_SKIP() << "lava-run is not installed";
  // One program holds all the tools and picks one by its first argument.
  std::vector<std::string> argv = {DKC_TOOLS};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const auto r = dkc::run(argv);
  EXPECT_EQ(r.exit.code, 2) << r.err;
  EXPECT_FALSE(r.exit.signalled);
  // Nothing on stdout, so a caller who sends the job to a file does not get half of one.
  EXPECT_EQ(r.out, "");
  const auto lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 1U) << r.err;
  // The line starts with the tool's name, so its source is clear when several run in one script.
  EXPECT_EQ(lines[0].rfind(c.args[0] + ": ", 0), 0U) << lines[0];
  EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
}

// A file that exists and can be read but is neither a kernel nor YAML, so a case with a bad option
// fails on the option, and a case with no bad option fails on the file's contents.
const std::string readme = source + "/README.md";
const std::string fixtures = DKC_FIXTURES;

// The cases with a bad option name a readable file, so the option must be refused before the file
// is looked into. "2x" shows that a number with something after it is refused whole, not read as
// 2. Of two bad options, the first on the command line is told.
INSTANTIATE_TEST_SUITE_P(
    Tools, BadInputTest,
    testing::Values(
        BadInput{{"lava-job"}, "usage: tools/lava-job ["},
        BadInput{{"lava-job", "--bogus", readme}, "usage: tools/lava-job ["},
        BadInput{{"lava-job", readme, readme}, "usage: tools/lava-job ["},
        BadInput{{"lava-job", "--repeat", "0", readme}, "--repeat needs a whole number above 0"},
        BadInput{{"lava-job", "--repeat", "2x", readme}, "--repeat needs a whole number above 0"},
        BadInput{{"lava-job", "--console", "tty S0", readme}, "--console takes a device name"},
        BadInput{{"lava-job", "--job-timeout", "0", readme},
                 "--job-timeout needs a whole number of minutes above 0"},
        BadInput{{"lava-job", "--abi", "x86_64,vax", readme}, "--abi: no target vax ("},
        BadInput{{"lava-job", "--target", "vax", readme}, "--target: unknown target 'vax'"},
        BadInput{{"lava-job", "--from-git", "", readme}, "--from-git needs a repository"},
        // Checked in the order given.
        BadInput{{"lava-job", "--console", "-", "--repeat", "0", readme}, "--console takes"},
        BadInput{{"lava-job", "--target", "x32", readme}, "target x32 has no qemu device"},
        BadInput{{"lava-job", "--target", "mips64el", readme},
                 "target mips64el has no LAVA qemu device"},
        BadInput{{"lava-job", readme}, "README.md: not a kernel image of any target"},
        BadInput{{"lava-job", source + "/none"}, "none: no such file"},
        BadInput{{"lava-job", source + "/targets"}, "targets: not a readable file"},
        BadInput{{"lava-run-local"}, "usage: tools/lava-run-local ["},
        BadInput{{"lava-run-local", "--limit", "0", readme},
                 "--limit needs a whole number of minutes above 0"},
        BadInput{{"lava-run-local", source + "/none"}, "none: no such readable file"},
        BadInput{{"lava-run-local", readme}, "README.md: not YAML: "},
        BadInput{{"lava-run-local", fixtures + "/lava/no-actions.yaml"},
                 "no-actions.yaml: not a LAVA job (no actions)"},
        BadInput{{"lava-run-local", fixtures + "/lava/kvm.yaml"},
                 "kvm.yaml: device_type 'kvm', but the device here is qemu"},
        BadInput{{"lava-run-local", fixtures + "/lava/sparc.yaml"},
                 "sparc.yaml: its context arch 'sparc' is no target's LAVA arch"}));

TEST(Tools, HelpIsTheUsage) {
  for (const char* tool : {"lava-job", "lava-run-local"}) {
    // Asked for, the usage goes to stdout with success; the same text after bad input goes to
    // stderr with status 2.
    const auto r = dkc::run({DKC_TOOLS, tool, "--help"});
    EXPECT_TRUE(r.exit.ok());
    EXPECT_EQ(r.out.rfind(std::string("usage: tools/") + tool + " [", 0), 0U) << r.out;
    EXPECT_NE(r.out.find("--"), std::string::npos);
  }
}

}  // namespace
