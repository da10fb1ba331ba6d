// Which transport an endpoint uses, chosen behind the seam: the endpoints
// (ipc.cpp) name no transport of their own.
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include "broker/link.h"
#include "errline.h"
#include "transport.h"

namespace kiv {
namespace {

// A socket of the device's broker, when one is there: the listeners' socket
// or a writer role's, in the device's runtime directory
// (KIVIPC_RUNTIME_DIR, or /run/kivipc). "" when there is none.
std::string device_broker_socket() {
  const char *env = std::getenv("KIVIPC_RUNTIME_DIR");
  const std::string dir = env && *env ? env : "/run/kivipc";
  auto is_socket = [](const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  };
  if (is_socket(dir + "/kivipc.sock")) return dir + "/kivipc.sock";
  DIR *d = opendir(dir.c_str());
  if (!d) return "";
  std::string found;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = dir + "/" + e->d_name + "/kivipc.sock";
    if (is_socket(path)) {
      found = path;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

// A broker when KIVIPC_BROKER names one, else the in-process service. A
// process that stays in process on a device whose broker runs has most
// likely lost its setting (a unit without its drop-in, a shell without the
// export): its states would reach nobody and every call would succeed, so
// its first endpoint says so once. Taking the device's socket by default
// instead would be wrong as often: which role's, and a program or test
// that means to stay in process would share its states with the device.
StateTransport &transport_for(std::string_view name) {
  const char *broker = std::getenv("KIVIPC_BROKER");
  if (broker && *broker) return broker_state_transport();
  static std::atomic<bool> looked{false};
  if (!looked.exchange(true)) {
    const std::string socket = device_broker_socket();
    if (!socket.empty())
      KIV_ERR("kivipc: endpoint %.*s: KIVIPC_BROKER is unset, so the states of "
              "this process stay within it, although the device's broker "
              "listens at %s: set KIVIPC_BROKER to the socket of the "
              "process's role (README, \"Who may read and who may write\") "
              "to share them",
              static_cast<int>(name.size()), name.data(), socket.c_str());
  }
  return local_state_transport();
}

// The broker's bound is the one bound of every call (broker/link.cpp).
std::chrono::milliseconds call_wait_bound() { return broker::wait_bound(); }

void flush_transports() noexcept {
  local_state_transport().flush();
  broker_state_transport().flush();
}

}  // namespace kiv
