// SPDX-License-Identifier: GPL-2.0-or-later
// The diagnosis of a boot over consoles that real boots left
// (fixtures/consoles/README says how each was recorded): which of the four
// outcomes each came to, and the line the user is told.
#include "vm/diagnosis.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sys.hpp"
#include "targets/targets.hpp"
#include "vm/outcome_file.hpp"

namespace {

// Feeds recorded, cut or rearranged consoles to dkc::diagnose and compares the outcome, the reason
// and the KTAP report it gives back. Three tables drive this: a row becomes a dkc::BootEnd, is
// joined with the dkc::RunFacts from amd64() or s390x(), and is judged by the one TEST_P of its
// fixture class. Neighbouring rows often differ in a single input, such as qemu's status or
// version, which shows what moves the blame between kernel and infrastructure. Two plain tests at
// the end take panic_line and the outcome file by themselves.
const std::string consoles = std::string(DKC_FIXTURES) + "/consoles/";

// "" where it is missing, which no row takes for its console.
std::string fixture(const std::string& name) {
  // Constants at namespace scope below call this before main, where a throw would end the program,
  // so a missing file becomes an empty string and shows up later as a failed row.
  return dkc::read_file(consoles + name).value_or("");
}

// The x86_64 row of the recorded boots.
dkc::RunFacts amd64(bool fault = false) {
  // qemu and emulator_faults stay at their defaults here; s390x() further down is the one that
  // fills them.
  dkc::RunFacts f;
  // The order agrees with the numbers in the expected KTAP lines: x86_64 is check 1, i386 check 2
  // and x32 check 3.
  f.abis = {"x86_64", "i386", "x32"};
  f.target = "x86_64";
  f.how = "ELF vmlinux through its PVH entry";
  f.fault = fault;
  return f;
}

using dkc::Outcome;

// One recorded boot: a name, seven inputs, then three expectations. Rows are filled by position,
// so a field moved or inserted here changes what the literals below mean, and swapped bools or
// numbers would still compile.
struct Recorded {
  // Ends up in the test's name, so it must be unique in the table and made of letters, digits and
  // underscores, as googletest demands.
  const char* name;
  const char* console;  // in fixtures/consoles
  const char* nonce;    // the recorded run's
  int status;           // qemu's, as boot.log has it
  // Seconds the boot was given. The reason quotes it: 1 gives "within 1 s" and 121 gives "within
  // 121 s".
  long limit_s;
  // Parts two boots that both have status 124: with false, limit_before_the_init is laid on the
  // kernel, with true the silent boot goes to the infrastructure and the reason speaks of missing
  // output instead of the limit.
  bool silent;
  const char* qemu_log;  // a fixture, or ""
  bool fault;
  Outcome outcome;
  // Compared whole with the diagnosis, so a change of wording there has to be made here too.
  std::string reason;
  std::vector<std::string> ktap;  // lines the verdict has
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// Recorded. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const Recorded& r, std::ostream* os) { *os << r.name; }

// Reads the fixtures a row names and copies the rest across. kvm and waited_s are left at their
// defaults; the Ended rows are the ones that vary them.
dkc::BootEnd end_of(const Recorded& r) {
  dkc::BootEnd e;
  e.console = fixture(r.console);
  e.nonce = r.nonce;
  e.status = r.status;
  e.limit_s = r.limit_s;
  e.silent = r.silent;
  // Looks at the first character of the name. Without this test an empty name would make fixture()
  // try to read the consoles folder itself.
  if (*r.qemu_log) e.qemu_log = fixture(r.qemu_log);
  return e;
}

class RecordedConsole : public testing::TestWithParam<Recorded> {};

// Pass and fail are the two outcomes that carry a report. For the other two the report must be
// empty, even if part of one reached the console.
TEST_P(RecordedConsole, ComesToItsOutcome) {
  const Recorded& r = GetParam();
  const dkc::Diagnosis d = dkc::diagnose(end_of(r), amd64(r.fault));
  // One side is made a std::string so that text is compared and not pointers, whatever string type
  // outcome_name returns, and a mismatch prints the words.
  EXPECT_EQ(outcome_name(d.outcome), std::string(outcome_name(r.outcome)));
  EXPECT_EQ(d.reason, r.reason);
  const bool verdict = r.outcome == Outcome::pass || r.outcome == Outcome::fail;
  // Comparing two booleans checks both directions: a verdict without a report fails, and so does a
  // report without a verdict.
  EXPECT_EQ(d.verdict.ktap.empty(), !verdict) << d.verdict.ktap;
  // The status is 1 for a fail alone. A boot without a verdict has 0 here just as a pass does, so
  // a caller has to look at the outcome to tell them apart.
  EXPECT_EQ(d.verdict.status, r.outcome == Outcome::fail ? 1 : 0);
  // The newlines on both sides ask for a whole line: "ok 1 detach-kill-check x86_64" is not found
  // inside "not ok 1 detach-kill-check x86_64", where a space comes before it. The report's first
  // line has no newline before it, so a row cannot list that one.
  for (const auto& l : r.ktap)
    EXPECT_NE(d.verdict.ktap.find("\n" + l + "\n"), std::string::npos) << l << "\n"
                                                                       << d.verdict.ktap;
}

// Belongs to the recorded pass, and so also to its copy with one changed byte and to mid_check,
// which is cut from it. The PanicLine test uses it as the nonce of some other run.
const char* const pass_nonce = "7afe1179bc65dc82d7ccacbb";
const char* const riscv = "";  // the firmware spoke, never the init

// The last row shows how little spoils a report: one letter of frame 5, "frOm" for "from", costs
// the whole verdict, although the same console unchanged is the pass of the first row. The blame
// falls on the infrastructure, since the kernel may well have passed.
INSTANTIATE_TEST_SUITE_P(
    Boots, RecordedConsole,
    testing::Values(
        Recorded{"pass",
                 "pass-amd64.log",
                 pass_nonce,
                 0,
                 121,
                 false,
                 "",
                 false,
                 Outcome::pass,
                 "",
                 {"# kernel release: 6.1.0-59-amd64 (x86_64)", "ok 1 detach-kill-check x86_64",
                  "ok 2 detach-kill-check i386", "ok 3 detach-kill-check x32"}},
        Recorded{"fail",
                 "fail-amd64-no-kill-detach.log",
                 "80af68e0e647d3adb20ac5d5",
                 0,
                 121,
                 false,
                 "",
                 true,
                 Outcome::fail,
                 "",
                 {"not ok 1 detach-kill-check x86_64", "not ok 3 detach-kill-check x32"}},
        // The oops kills each tracer in its detach: the checks fail, and the
        // report is whole.
        Recorded{"oops_in_the_check",
                 "oops-in-detach.log",
                 "d7413a2bad4e6a45d4496536",
                 0,
                 121,
                 false,
                 "",
                 false,
                 Outcome::fail,
                 "",
                 {"# x86_64: signal 9", "not ok 1 detach-kill-check x86_64",
                  "not ok 2 detach-kill-check i386"}},
        Recorded{"panic_in_the_check",
                 "panic-in-detach.log",
                 "965a7b2b08aec5ef62b2a0be",
                 0,
                 121,
                 false,
                 "",
                 false,
                 Outcome::kernel_no_verdict,
                 "the kernel panicked: Kernel panic - not syncing: detach with SIGKILL refused",
                 {}},
        // The init's power-off after its report: the verdict stands.
        Recorded{"panic_after_the_report",
                 "panic-after-report.log",
                 "968fa30906719b7260b8c340",
                 0,
                 121,
                 false,
                 "",
                 false,
                 Outcome::pass,
                 "",
                 {"ok 1 detach-kill-check x86_64", "ok 3 detach-kill-check x32"}},
        Recorded{"limit_before_the_init",
                 "limit-before-init-riscv64.log",
                 riscv,
                 124,
                 1,
                 false,
                 "",
                 false,
                 Outcome::kernel_no_verdict,
                 "the VM never reached the init within 1 s",
                 {}},
        // The same words, yet no kernel's doing: qemu was killed.
        Recorded{"qemu_killed_before_the_init",
                 "qemu-killed-before-init-riscv64.log",
                 riscv,
                 137,
                 121,
                 false,
                 "",
                 false,
                 Outcome::infra_no_verdict,
                 "the VM never reached the init within 121 s",
                 {}},
        Recorded{"silent_on_another_machine",
                 "silent-malta-on-loongson3.log",
                 riscv,
                 124,
                 121,
                 true,
                 "",
                 false,
                 Outcome::infra_no_verdict,
                 "the VM never reached the init: no console output in 30 s of qemu's CPU time (a "
                 "kernel for another machine? give --machine)",
                 {}},
        Recorded{"qemu_refuses_its_dtb",
                 "qemu-refuses-dtb.log",
                 riscv,
                 1,
                 121,
                 false,
                 "qemu-refuses-dtb.qemu.log",
                 false,
                 Outcome::infra_no_verdict,
                 "qemu did not start: Couldn't open dtb file not-a-dtb",
                 {}},
        Recorded{"one_byte_of_a_frame_changed",
                 "pass-amd64-frame-5-one-byte-changed.log",
                 pass_nonce,
                 0,
                 121,
                 false,
                 "",
                 false,
                 Outcome::infra_no_verdict,
                 "the report was damaged on the console, no verdict: report line 5 was spoilt on "
                 "the console: DKC:7afe1179bc65dc82d7ccacbb:5:d50e474f:line Detach frOm child "
                 "with a SIGKILL",
                 {}}),
    [](const testing::TestParamInfo<Recorded>& i) { return std::string(i.param.name); });

// The console up to and with the first line that has mark.
std::string up_to(const std::string& console, const std::string& mark) {
  const std::size_t at = console.find(mark);
  // The cut falls just behind the newline that ends the mark's line. If no newline follows, find
  // gives npos, npos + 1 wraps to 0 and the result is empty, as it is when the mark is not there.
  return at == std::string::npos ? "" : console.substr(0, console.find('\n', at) + 1);
}

// A real console's beginning under the other ends a boot can have: the
// kernel's, or qemu's own.
struct Ended {
  const char* name;
  // The text itself, not a fixture's name as in Recorded, so that a row can hold a console cut
  // short.
  std::string console;
  std::string nonce;
  // Across these rows 124 goes with the limit running out, 137 with qemu being killed, 1 with qemu
  // failing, and 0 with qemu ending by itself.
  int status;
  long waited_s;  // the longest a thread of qemu waited for a CPU
  // With true, a boot that hits the limit before the init is laid on the infrastructure and the
  // reason suggests trying without --kvm. With false, the same console and status count against
  // the kernel unless the host starved qemu.
  bool kvm;
  // The log's text. Where qemu failed before the init, the reason quotes it after the status.
  std::string qemu_log;
  Outcome outcome;
  std::string reason;
};

void PrintTo(const Ended& c, std::ostream* os) { *os << c.name; }

class EndOfABoot : public testing::TestWithParam<Ended> {};

// The inputs are set one by one instead of through end_of(), because the console and the log are
// already text. silent is left at its default.
TEST_P(EndOfABoot, ComesToItsOutcome) {
  const Ended& c = GetParam();
  dkc::BootEnd e;
  e.console = c.console;
  e.nonce = c.nonce;
  e.status = c.status;
  e.waited_s = c.waited_s;
  e.kvm = c.kvm;
  e.qemu_log = c.qemu_log;
  // One limit for the whole table; the "within 121 s" in the expected reasons comes from here.
  e.limit_s = 121;
  const dkc::Diagnosis d = dkc::diagnose(e, amd64());
  EXPECT_EQ(outcome_name(d.outcome), std::string(outcome_name(c.outcome)));
  EXPECT_EQ(d.reason, c.reason);
  // No row here comes to a verdict. That includes those on mid_check, where the x86_64 check has
  // finished: a partial report must not be handed on.
  EXPECT_EQ(d.verdict.ktap, "");
}

// fixture() reads the consoles constant, and constants of one source file are built in the order
// they are defined, so this and the two below must stay after it, and mid_check after this one.
const std::string pass_console = fixture("pass-amd64.log");
// A riscv64 console, diagnosed with the x86_64 facts of amd64(). That does no harm, as the reasons
// expected for it name neither a target nor an ABI.
const std::string firmware = fixture("limit-before-init-riscv64.log");
// The x86_64 check's end, with the i386 and x32 checks still to come.
const std::string mid_check = up_to(pass_console, "end x86_64 exit 0");

// Crosses qemu's status with how far the console got. Status 0 stays with the kernel and status 1
// with the infrastructure, both before the init and in the checks. For 124 the wait decides: 95 s
// of the 121 s turns the blame to the host, while 30 s, about a quarter, leaves it with the
// kernel.
INSTANTIATE_TEST_SUITE_P(
    Ends, EndOfABoot,
    testing::Values(
        Ended{"kvm_before_the_init", firmware, "", 124, 0, true, "", Outcome::infra_no_verdict,
              "the VM never reached the init within 121 s (does KVM work here? try without --kvm)"},
        // qemu ended by itself: the kernel powered off or reset.
        Ended{"guest_ended_before_the_init", firmware, "", 0, 0, false, "",
              Outcome::kernel_no_verdict, "the VM never reached the init"},
        Ended{"qemu_failed_before_the_init", firmware, "", 1, 0, false,
              fixture("qemu-refuses-dtb.qemu.log"), Outcome::infra_no_verdict,
              "qemu failed (status 1): Couldn't open dtb file not-a-dtb"},
        // Another run's frames are no report of this one.
        Ended{"another_runs_frames", pass_console, "00112233445566778899aabb", 0, 0, false, "",
              Outcome::kernel_no_verdict, "the VM never reached the init"},
        Ended{"hung_in_the_checks", mid_check, pass_nonce, 124, 0, false, "",
              Outcome::kernel_no_verdict, "the VM hung: no verdict within 121 s"},
        Ended{"killed_in_the_checks", mid_check, pass_nonce, 137, 0, false, "",
              Outcome::infra_no_verdict, "the VM hung: no verdict within 121 s"},
        Ended{"guest_ended_in_the_checks", mid_check, pass_nonce, 0, 0, false, "",
              Outcome::kernel_no_verdict, "the VM stopped before the checks finished"},
        // The limit, on a host that kept qemu from a CPU for most of it: the
        // host's doing, not the kernel's; a short wait changes nothing.
        Ended{"starved_before_the_init", firmware, "", 124, 95, false, "",
              Outcome::infra_no_verdict,
              "the VM never reached the init within 121 s: the host starved qemu (a thread of it "
              "waited 95 s for a CPU)"},
        Ended{"waited_a_little_before_the_init", firmware, "", 124, 30, false, "",
              Outcome::kernel_no_verdict, "the VM never reached the init within 121 s"},
        Ended{"starved_in_the_checks", mid_check, pass_nonce, 124, 95, false, "",
              Outcome::infra_no_verdict,
              "the VM hung: no verdict within 121 s: the host starved qemu (a thread of it waited "
              "95 s for a CPU)"},
        Ended{"qemu_failed_in_the_checks", mid_check, pass_nonce, 1, 0, false, "",
              Outcome::infra_no_verdict, "the VM stopped before the checks finished"}),
    [](const testing::TestParamInfo<Ended>& i) { return std::string(i.param.name); });

// The s390x boots on qemu 10.0.2, with the emulator faults of the
// shipped target file.
dkc::RunFacts s390x(const std::string& qemu, bool fault = false) {
  dkc::RunFacts f;
  f.abis = {"s390x", "s390"};
  f.target = "s390x";
  f.how = "bzImage";
  f.qemu = qemu;
  f.fault = fault;
  // Read from the source tree on each call, so an edit to the s390x target file reaches the rows
  // below without a change here.
  const auto targets = dkc::Targets::load(std::string(DKC_SOURCE_DIR) + "/targets");
  f.emulator_faults = dkc::vm_on_machine(targets.at("s390x"), nullptr).emulator_faults;
  return f;
}

// Picks out the kernel's fault lines for fault_moved_to_s390x. The reason in qemu_fault quotes the
// same words, so the two have to change together.
const char* const psw_fault = "User process fault: interruption code 0006 ilc:0";

// The console with its kernel lines that have the fault moved into the
// s390x check's run, after its begin frame: the s390 check fails as before.
std::string fault_moved_to_s390x(const std::string& console, const std::string& nonce) {
  // The lines are dealt into two piles that each keep their order: those with the fault go to
  // moved, the others to kept.
  std::string kept, moved;
  std::size_t at = 0;
  while (at < console.size()) {
    const std::size_t nl = console.find('\n', at);
    // A last line without a newline ends at the console's end. This keeps the loop moving forward
    // until at reaches the size.
    const std::size_t end = nl == std::string::npos ? console.size() : nl + 1;
    const std::string line = console.substr(at, end - at);
    (line.find(psw_fault) == std::string::npos ? kept : moved) += line;
    at = end;
  }
  // A frame begins with DKC, the run's nonce and its number, parted by colons. The colon after the
  // 1 keeps frames 10 to 19 from matching.
  const std::string begin = "DKC:" + nonce + ":1:";
  const std::size_t b = kept.find(begin);
  // With no fault line to move, or no frame to put it behind, the result is empty, and the test's
  // ASSERT on the console stops the row instead of judging a console that was not rearranged.
  if (moved.empty() || b == std::string::npos) return "";
  kept.insert(kept.find('\n', b) + 1, moved);
  return kept;
}

// One s390x console under one qemu version. The same console comes back with several versions, so
// that the version alone changes the outcome.
struct OnQemu {
  const char* name;
  std::string console;
  const char* nonce;
  // Decides whether the known fault excuses a failure: with the same console, 10.0.2 gives no
  // verdict, while 9.2.4 and 7.2.22 give an ordinary fail.
  std::string qemu;
  bool fault;  // --no-kill-detach
  Outcome outcome;
  std::string reason;
  std::vector<std::string> ktap;  // lines the verdict has
};

void PrintTo(const OnQemu& c, std::ostream* os) { *os << c.name; }

class EmulatorFaultConsole : public testing::TestWithParam<OnQemu> {};

// Sets the console and the nonce and leaves the rest of the BootEnd at its defaults, since these
// consoles hold whole reports and the outcome turns on the report, the fault lines and the
// version.
TEST_P(EmulatorFaultConsole, ComesToItsOutcome) {
  const OnQemu& c = GetParam();
  // Catches a lost fixture, and a fault that could not be moved, before the checks below judge an
  // empty console.
  ASSERT_FALSE(c.console.empty());
  dkc::BootEnd e;
  e.console = c.console;
  e.nonce = c.nonce;
  const dkc::Diagnosis d = dkc::diagnose(e, s390x(c.qemu, c.fault));
  EXPECT_EQ(outcome_name(d.outcome), std::string(outcome_name(c.outcome)));
  EXPECT_EQ(d.reason, c.reason);
  EXPECT_EQ(d.verdict.status, c.outcome == Outcome::fail ? 1 : 0);
  for (const auto& l : c.ktap)
    EXPECT_NE(d.verdict.ktap.find("\n" + l + "\n"), std::string::npos) << l << "\n"
                                                                       << d.verdict.ktap;
}

const std::string no_such_process = fixture("s390-fault-no-such-process-qemu10.log");
const char* const no_such_process_nonce = "bb509889aa26212ca233e4cd";
// Expected for two consoles whose s390 check ended differently, one with no such process and one
// with signal 4. The reason follows from the fault, not from the way the check then failed.
const std::string qemu_fault =
    "the s390 check failed on a fault of qemu 10.0.2, not of the kernel: \"User process fault: "
    "interruption code 0006 ilc:0\" (qemu's TCG leaves the 31-bit addressing-mode bit in the "
    "user PSW's address)";
// What the same console comes to where the fault is no excuse: the report is kept, with s390x
// passed and s390 failed.
const std::vector<std::string> s390_failed = {"ok 1 detach-kill-check s390x",
                                              "not ok 2 detach-kill-check s390"};

// A failure is excused when the qemu is one known for the fault, the fault lies in the failing
// check's own run, and no other check failed without it. The rows take these away in turn: other
// versions, the fault moved into the s390x run, or s390x failing by itself. Then the kernel's fail
// stands.
INSTANTIATE_TEST_SUITE_P(
    S390, EmulatorFaultConsole,
    testing::Values(OnQemu{"fault_then_no_such_process",
                           no_such_process,
                           no_such_process_nonce,
                           "10.0.2",
                           false,
                           Outcome::infra_no_verdict,
                           qemu_fault,
                           {}},
                    OnQemu{"fault_then_signal_4",
                           fixture("s390-fault-signal-4-qemu10.log"),
                           "54a4089516175e88ff2b0b25",
                           "10.0.2",
                           false,
                           Outcome::infra_no_verdict,
                           qemu_fault,
                           {}},
                    // The child faulted, and the detach's SIGKILL still ended it.
                    OnQemu{"fault_in_a_pass",
                           fixture("s390-fault-pass-qemu10.log"),
                           "f5e6d39566d3f5295376b86a",
                           "10.0.2",
                           false,
                           Outcome::pass,
                           "",
                           {"ok 1 detach-kill-check s390x", "ok 2 detach-kill-check s390"}},
                    // A kernel that fails: s390x, with no fault, fails; s390's fault
                    // changes nothing.
                    OnQemu{"fault_beside_a_kernels_fail",
                           fixture("s390-fault-no-kill-detach-qemu10.log"),
                           "16168b1e4652d4b2594f26a2",
                           "10.0.2",
                           true,
                           Outcome::fail,
                           "",
                           {"not ok 1 detach-kill-check s390x", "not ok 2 detach-kill-check s390"}},
                    OnQemu{"no_fault_in_a_kernels_fail",
                           fixture("s390x-no-kill-detach-qemu10.log"),
                           "668d05891ff94c8ef2726b17",
                           "10.0.2",
                           true,
                           Outcome::fail,
                           "",
                           {"not ok 1 detach-kill-check s390x", "not ok 2 detach-kill-check s390"}},
                    OnQemu{"fault_on_qemu_9", no_such_process, no_such_process_nonce, "9.2.4",
                           false, Outcome::fail, "", s390_failed},
                    OnQemu{"fault_on_qemu_7", no_such_process, no_such_process_nonce, "7.2.22",
                           false, Outcome::fail, "", s390_failed},
                    OnQemu{"fault_on_a_qemu_of_no_version", no_such_process, no_such_process_nonce,
                           "", false, Outcome::fail, "", s390_failed},
                    OnQemu{"fault_in_the_s390x_run_only",
                           fault_moved_to_s390x(no_such_process, no_such_process_nonce),
                           no_such_process_nonce, "10.0.2", false, Outcome::fail, "", s390_failed}),
    [](const testing::TestParamInfo<OnQemu>& i) { return std::string(i.param.name); });

// The nonce tells whose report end counts. A panic behind this run's own end gives no line, which
// is why panic_after_the_report above can still pass.
TEST(PanicLine, OnlyBeforeTheReportsEnd) {
  EXPECT_EQ(dkc::panic_line(fixture("panic-in-detach.log"), "965a7b2b08aec5ef62b2a0be"),
            "Kernel panic - not syncing: detach with SIGKILL refused");
  // The same panic counts where the report's end is another run's.
  const std::string after = fixture("panic-after-report.log");
  EXPECT_EQ(dkc::panic_line(after, "968fa30906719b7260b8c340"), "");
  EXPECT_EQ(dkc::panic_line(after, pass_nonce), "Kernel panic - not syncing: sync refused");
}

// Writes a file for each of the four outcomes used here and reads it back: the first line must
// give the outcome again, and what follows must be the reason and one newline.
TEST(OutcomeFile, ReadsBackWhatItSays) {
  for (const Outcome o :
       {Outcome::pass, Outcome::fail, Outcome::kernel_no_verdict, Outcome::infra_no_verdict}) {
    const std::string text = dkc::outcome_file(o, "the VM hung: no verdict within 121 s");
    ASSERT_TRUE(dkc::read_outcome(text)) << text;
    EXPECT_EQ(dkc::read_outcome(text), o) << text;
    EXPECT_EQ(text.substr(text.find('\n') + 1), "the VM hung: no verdict within 121 s\n");
  }
  // Near misses, which show that the first line has to be a full outcome name: a longer word, a no
  // verdict that does not say whose, and a name behind a space.
  for (const char* bad : {"", "\n", "passed\n", "no verdict\n", " pass\n"})
    EXPECT_FALSE(dkc::read_outcome(bad)) << bad;
}

}  // namespace
