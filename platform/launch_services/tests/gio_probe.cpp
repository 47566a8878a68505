// GioLaunchServices in a process of its own, driven by a test one command a line on standard input,
// one answer a line on standard output:
//   handler <scheme>       the handler's bundle identifier, "-" when there is none, or "error " and
//                          the refusal
//   set <scheme> <id>      the outcome of making <id> the handler of <scheme>
//   open <url>             the outcome of opening <url>
//   sets <threads> <rounds> <scheme> <id>
//                          as set, from <threads> threads at once, each <rounds> times; the number of
//                          outcomes other than success
// An outcome is its status, then, for a refusal that carries one, a space and the detail.
// With --no-inotify, inotify_init and inotify_init1 fail with EMFILE for the whole process (a seccomp
// filter set before GIO starts), as when the user's inotify instances are used up: GIO then cannot
// watch the application folders. "ready" is the first line once the process is set up.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <atomic>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quarn/base/unique_fd.h"
#include "quarn/launch_services/gio_launch_services.h"

namespace {

std::string outcome(const quarn::launch_services::LaunchResult<void>& result) {
  if (result.ok()) return "0";
  const auto& error = result.error();
  return std::to_string(error.status) + (error.detail.empty() ? "" : " " + error.detail);
}

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

bool refuse_inotify() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_inotify_init
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_inotify_init, 2, 0),
#else
      BPF_STMT(BPF_JMP | BPF_JA, 0),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_inotify_init1, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0) return false;
  // The filter must really bite, or the test would prove nothing.
  quarn::UniqueFd probe(::inotify_init1(IN_CLOEXEC));
  return !probe && errno == EMFILE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--no-inotify" && !refuse_inotify()) {
    std::perror("cannot make inotify unavailable");
    return 2;
  }
  quarn::launch_services::GioLaunchServices services;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto first = line.find(' ');
    const std::string command = line.substr(0, first);
    const std::string rest = first == std::string::npos ? std::string() : line.substr(first + 1);
    if (command == "handler") {
      const auto handler = services.default_handler_for_url_scheme(rest);
      std::cout << (handler.ok() ? handler->value_or("-")
                                 : "error " + outcome(quarn::launch_services::LaunchResult<void>(handler.error())))
                << std::endl;
    } else if (command == "set" && rest.find(' ') != std::string::npos) {
      const auto space = rest.find(' ');
      std::cout << outcome(services.set_default_handler_for_url_scheme(rest.substr(0, space), rest.substr(space + 1)))
                << std::endl;
    } else if (command == "sets") {
      std::istringstream words(rest);
      int threads = 0, rounds = 0;
      std::string scheme, id;
      words >> threads >> rounds >> scheme >> id;
      std::atomic<int> failed{0};
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
          for (int r = 0; r < rounds; ++r) {
            if (!services.set_default_handler_for_url_scheme(scheme, id)) ++failed;
          }
        });
      }
      for (auto& worker : workers) worker.join();
      std::cout << failed.load() << std::endl;
    } else if (command == "open") {
      std::cout << outcome(services.open_url(rest)) << std::endl;
    } else {
      std::cerr << "unknown command: " << line << std::endl;
      return 1;
    }
  }
  return 0;
}
