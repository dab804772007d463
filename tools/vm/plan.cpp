// SPDX-License-Identifier: GPL-2.0-or-later
#include "vm/plan.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/sys.hpp"
#include "base/text.hpp"
#include "base/tool.hpp"
#include "vm/image.hpp"
#include "vm/qemu.hpp"

namespace fs = std::filesystem;

namespace dkc {

namespace {

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
std::string basename_of(const std::string& p) { return fs::path(p).filename().string(); }
std::string dirname_of(const std::string& p) {
  const std::string d = fs::path(p).parent_path().string();
  return d.empty() ? "." : d;
}

// The image as its header tells it; the whole file is read only where it
// is needed (an arm64 Image is tens of MB).
class Image {
 public:
  Image(std::string path, const std::string& work, int status)
      : path_(std::move(path)), status_(status) {
    std::error_code ec;
    size_ = fs::file_size(path_, ec);
    const auto bytes = read_head(path_, image_header_bytes);
    head_.assign(bytes.begin(), bytes.end());
    // An image as some distributions ship it, gzip-compressed (arm64's
    // Image.gz), is recognised and booted inflated.
    if (!is_gzip(head_)) return;
    data_ = inflate(whole());
    if (!data_) throw failed(path_ + ": gzip-compressed, but it does not inflate");
    path_ = work + "/Image";
    write_file_atomic(path_, *data_);
    compressed_ = "gzip-compressed ";
    head_ = data_->substr(0, image_header_bytes);
    size_ = data_->size();
  }
  const std::string& path() const { return path_; }
  const std::string& head() const { return head_; }
  std::uintmax_t size() const { return size_; }
  const std::string& compressed() const { return compressed_; }
  const std::string& whole() {
    if (!data_) data_ = read_file(path_);
    if (!data_) throw failed(path_ + ": not a readable file");
    return *data_;
  }
  Fail failed(const std::string& what) const { return Fail(what, status_); }

 private:
  std::string path_;
  int status_;
  std::uintmax_t size_ = 0;
  std::string head_, compressed_;
  std::optional<std::string> data_;
};

// The options that name files and machines, before the image is read.
const Machine* check_inputs(const RunOptions& o, const std::string& kernel, const Targets& targets,
                            const Fail& fail) {
  const auto die = [&](const std::string& what) { return Fail(what, fail.status); };
  std::error_code ec;
  if (!fs::exists(kernel, ec)) throw die(kernel + ": no such file");
  if (!fs::is_regular_file(kernel, ec) || ::access(kernel.c_str(), R_OK) != 0)
    throw die(kernel + ": not a readable file");
  const Machine* machine = nullptr;
  if (!o.machine.empty()) {
    machine = targets.find_machine(o.machine);
    if (!machine)
      throw die("--machine: unknown machine '" + o.machine + "' (" + targets.machine_names() + ")");
  }
  if (!o.dtb.empty()) {
    if (!fs::exists(o.dtb, ec)) throw die("--dtb: " + o.dtb + ": no such file");
    if (!fs::is_regular_file(o.dtb, ec) || ::access(o.dtb.c_str(), R_OK) != 0)
      throw die("--dtb: " + o.dtb + ": not a readable file");
  }
  return machine;
}

// The machine: the one asked for, else the one the header names, else the
// one the kernel's flavour boots on where the header is a machine's and
// the target's alike (armel's rpi zImage and armhf's; a tree's build of
// armel, -versatile).
const Machine* choose_machine(const Machine* asked, bool any_asked, const Target& image,
                              const std::vector<std::uint8_t>& header, const Targets& targets,
                              Image& file) {
  if (asked) return asked;
  if (const Machine* m = targets.image_machine(header)) return m;
  if (any_asked) return nullptr;
  const bool by_flavour =
      std::any_of(targets.machines().begin(), targets.machines().end(), [&](const Machine& m) {
        const Target* t = targets.find(m.target);
        return m.images.empty() && (!m.flavours.empty() || !m.tree_flavours.empty()) && t &&
               t->vm && image.vm && t->vm->qemu == image.vm->qemu;
      });
  if (!by_flavour) return nullptr;
  const auto release = kernel_release(file.whole());
  return release ? targets.machine_of_release_flavour(flavour_of_release(*release)) : nullptr;
}

// The target and machine of the image, checked against each other.
void place(Plan& p, const RunOptions& o, const Machine* asked, const Targets& targets,
           Image& file) {
  const auto header = header_of(file.head());
  const Target* image = targets.image_target(header);
  if (!image)
    throw file.failed(file.path() + ": not a kernel image of any target (" + targets.names() + ")");
  // An x86 boot image says where its compressed kernel lies; a payload past
  // the end is a truncated file.
  const auto payload = bz_payload(file.head(), file.size());
  if (payload && payload->truncated)
    throw file.failed(file.path() +
                      ": truncated (its compressed kernel runs past the end of the file)");
  p.machine = choose_machine(asked, !o.machine.empty(), *image, header, targets, file);
  p.target = image;
  if (p.machine) {
    const Target* mt = targets.find(p.machine->target);
    if (!mt || !mt->vm || !image->vm || mt->vm->qemu != image->vm->qemu)
      throw file.failed("--machine " + p.machine->name + " boots " + p.machine->target +
                        " kernels; " + file.path() + " is a kernel of " + image->name);
    if (!p.machine->skip.empty())
      throw file.failed("machine " + p.machine->name + " does not boot here: " + p.machine->skip);
    p.target = mt;
  }
  if (!p.target->vm) throw file.failed(file.path() + ": target " + p.target->name + " has no VM");
  p.vm = vm_on_machine(*p.target, p.machine);
}

// The device tree: the one given, else the machine's from beside the image.
std::string choose_dtb(const Plan& p, const RunOptions& o, const std::string& original,
                       const Fail& fail) {
  if (!p.machine || !o.dtb.empty() || p.machine->dtb.empty()) return o.dtb;
  std::string dtb = dirname_of(original) + "/" + basename_of(p.machine->dtb);
  std::error_code ec;
  if (!fs::is_regular_file(dtb, ec))
    throw Fail("machine " + p.machine->name + " boots with the device tree " + p.machine->dtb +
                   ": none beside " + p.kernel + " (give --dtb)",
               fail.status);
  return dtb;
}

// Another target's build may be asked for: one the kernel cannot start is
// a skip.
std::vector<std::string> choose_abis(const Plan& p, const RunOptions& o, const Targets& targets,
                                     const Fail& fail) {
  if (o.abi.empty()) return p.vm.abis;
  // "both" is what the x86-only runner took for x86_64 and i386.
  auto abis = o.abi == "both" ? std::vector<std::string>{"x86_64", "i386"} : split(o.abi, ',');
  for (const auto& a : abis)
    if (!targets.find(a))
      throw Fail("--abi: no target " + a + " (" + targets.names() + ")", fail.status);
  return abis;
}

// The emulator --qemu names, and the machine options of its version.
void check_host(Plan& p, const RunOptions& o, const Fail& fail) {
  p.qemu = find_qemu(qemu_root(o.qemu, o.cache, fail.status), p.vm.qemu, fail.status);
  for (const std::string& tool : {p.qemu.path, std::string("strip")})
    if (tool.empty() || !have_program(tool))
      throw Fail((tool.empty() ? p.vm.qemu : tool) + " not found (apt-get install " + p.vm.package +
                     " cpio binutils coreutils)",
                 fail.status);
  p.vm.machine = machine_of_qemu(p.vm, p.qemu.version);
  // Told at once: a KVM that cannot run the guest leaves its console empty.
  if (o.kvm && !o.print_boot) {
    const std::string why = kvm_problem();
    if (!why.empty()) throw Fail("--kvm: " + why + " (try without --kvm)", fail.status);
  }
}

// What is booted, by the kind of file: an ELF, an x86 boot image, or the
// image a build of this target makes.
void choose_boot(Plan& p, const RunOptions& o, Image& file, const std::string& work) {
  p.boot = file.path();
  p.how = file.compressed() +
          basename_of(p.target->kbuild ? p.target->kbuild->image : std::string("image"));
  const bool elf = is_elf(file.head());
  const auto payload = bz_payload(file.head(), file.size());
  if (elf) p.how = file.compressed() + "ELF vmlinux";
  if (payload && payload->length != 0) p.how = "bzImage";
  const bool pvh = p.vm.pvh && !o.no_pvh;
  // qemu boots an x86 ELF through its PVH entry; there is nothing to inflate.
  if (elf && pvh) {
    p.how = "ELF vmlinux through its PVH entry";
  } else if (pvh) {
    // The kernel a bzImage carries, inflated to an ELF, boots through its
    // PVH entry without decompressing itself: the same kernel code, much
    // sooner under emulation.
    const PvhKernel k = pvh_kernel(file.whole(), sha256_of(file.path()),
                                   payload.value_or(BzPayload{}), o.cache, work);
    if (k.elf) {
      p.boot = *k.elf;
      p.how = "PVH entry of the inflated kernel";
    } else {
      p.how = "bzImage (" + k.why + ")";
    }
  }
  if (o.print_boot && starts_with(p.boot, work + "/"))
    throw file.failed(file.path() +
                      ": what qemu boots of it is a copy that does not last; give it inflated");
}

}  // namespace

Plan make_plan(const RunOptions& o, const std::string& kernel, const Targets& targets,
               const std::string& work, int fail_status) {
  const Fail fail("", fail_status);
  const Machine* asked = check_inputs(o, kernel, targets, fail);
  Image file(kernel, work, fail_status);
  Plan p;
  p.kernel = file.path();
  place(p, o, asked, targets, file);
  p.dtb = choose_dtb(p, o, kernel, fail);
  p.smp = o.smp.value_or(p.vm.smp);
  p.abis = choose_abis(p, o, targets, fail);
  p.repeat = o.repeat.value_or(1);
  // A stalled check ends itself after a second.
  p.limit_s = o.timeout.value_or(120 + p.repeat);
  check_host(p, o, fail);
  choose_boot(p, o, file, work);
  return p;
}

}  // namespace dkc
