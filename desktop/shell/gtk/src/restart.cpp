#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vory/base/log.h"
#include "vory/shell/gtk_shell.h"

namespace vory::shell {

void restart_current_process() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < raw.size();) {
    const std::size_t end = raw.find('\0', start);
    args.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<char*> argv;
  for (std::size_t i = 0; i < args.size(); ++i)
    if (i == 0 || args[i] != "--autostart") argv.push_back(args[i].data());
  if (argv.empty()) argv.push_back(const_cast<char*>("vory"));
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  log::error("vory_shell::gtk", "cannot restart the program: {}", std::strerror(errno));
}

}  // namespace vory::shell
