// A process tree's figures from /proc, for the benches that watch the program's whole tree (its web and
// network processes included).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vory::bench {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every process's parent, by process id.
inline std::map<int, int> parents() {
  std::map<int, int> ppid;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp("/proc/" + name + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    ppid[std::stoi(name)] = parent;
  }
  return ppid;
}

// `root` and every process under it.
inline std::vector<int> tree_of(int root) {
  const std::map<int, int> ppid = parents();
  std::vector<int> out;
  for (const auto& [pid, _] : ppid) {
    for (int p = pid, depth = 0; p > 1 && depth < 16; ++depth) {
      if (p == root) {
        out.push_back(pid);
        break;
      }
      auto it = ppid.find(p);
      if (it == ppid.end()) break;
      p = it->second;
    }
  }
  return out;
}

// utime + stime of a process's or a thread's stat line: its 14th and 15th fields.
inline long long stat_ticks(const std::string& stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string f;
  std::vector<std::string> fields;
  while (rest >> f) fields.push_back(f);
  // fields[0] here is the 3rd.
  return fields.size() > 12 ? std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str()) : 0;
}

}  // namespace vory::bench
