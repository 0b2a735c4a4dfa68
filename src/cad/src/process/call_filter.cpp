// The contained programs' system-call filter (call_filter.hpp).
#include "vok_cad/process/call_filter.hpp"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace vok_cad::process {

namespace {

// fchmodat2 (Linux 6.6), by its number where libseccomp does not know its name yet.
constexpr int kFchmodat2 = 452;

// libseccomp reports failure as a negative errno value, so rc is negated before strerror; callers
// pass only rc below zero.
Error refused(const char* what, int rc) {
  return Error(std::string("Cannot build the CAD call filter: ") + what + ": " +
               std::strerror(-rc));
}

}  // namespace

// The filter allows by default and then adds refusals. It is compiled to BPF in a memory file,
// whose descriptor the caller must keep open until run_on has passed it to the child.
Result<vok_os::fs::File> contained_call_filter() {
  std::unique_ptr<void, void (*)(scmp_filter_ctx)> ctx(seccomp_init(SCMP_ACT_ALLOW),
                                                       seccomp_release);
  if (!ctx) return std::unexpected(Error("Cannot build the CAD call filter"));
  // Zero argument comparisons make the rule match the call whatever its arguments are.
  const auto deny = [&](int call, std::uint32_t action = SCMP_ACT_ERRNO(EPERM)) {
    return seccomp_rule_add(ctx.get(), action, call, 0);
  };
  for (const int call :
       {SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(link), SCMP_SYS(linkat), SCMP_SYS(chmod),
        SCMP_SYS(fchmod), SCMP_SYS(fchmodat), SCMP_SYS(chown), SCMP_SYS(fchown), SCMP_SYS(lchown),
        SCMP_SYS(fchownat), SCMP_SYS(io_uring_setup)})
    if (const int rc = deny(call); rc < 0) return std::unexpected(refused("a call", rc));
  // EDOM is libseccomp's architecture-specific failure and is tolerated for this call alone.
  if (const int rc = deny(kFchmodat2); rc < 0 && rc != -EDOM)
    return std::unexpected(refused("fchmodat2", rc));
  // clone3 takes its flags from memory, which a seccomp filter cannot read. ENOSYS makes a C
  // library fall back to clone, whose flags the next rule can test; EPERM would break thread
  // creation.
  if (const int rc = deny(SCMP_SYS(clone3), SCMP_ACT_ERRNO(ENOSYS)); rc < 0)
    return std::unexpected(refused("clone3", rc));
  // clone(flags, …): a new thread of this process, not a new process.
  if (const int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                                      SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
      rc < 0)
    return std::unexpected(refused("clone", rc));

  const int fd = ::memfd_create("vok-cad-call-filter", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::last_os_error());
  vok_os::fs::File file(fd);
  if (const int rc = seccomp_export_bpf(ctx.get(), file.fd()); rc < 0)
    return std::unexpected(refused("export", rc));
  // The export leaves the offset at the end, so without this a reader would find an empty filter.
  if (::lseek(file.fd(), 0, SEEK_SET) != 0) return std::unexpected(Error::last_os_error());
  return file;
}

}  // namespace vok_cad::process
