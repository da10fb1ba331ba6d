// The built libraries: exactly the interface exported, nothing run at load.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kOzsync = OZSYNC_LIBRARY;
const std::string kKivcsock = KIVCSOCK_LIBRARY;

std::string run(const std::string &cmd) {
  std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

std::set<std::string> words(const std::string &text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

// The whole exported interface, derived from its naming rules rather than
// from the export list it checks.
std::set<std::string> expected_interface() {
  std::set<std::string> s = {
      "OZSYNC_STATES_struct",
      "OZSYNC_STATES_sync_types_enumdef",
      "OZSYNC_STATES_sync_types_enum",
      "OZSYNC_STATES_config",
      "OZSYNC_STATES_common_sync_struct",
      "OZSYNC_STATES_common_sync_alloc",
      "OZSYNC_STATES_common_sync_free",
      "ozsync_state2str",
      "ozsync_log",
      "ozsync_log_err",
      "ozsync_transient_kivipc",
      "ozsync_listen_set_userdata",
      "ozsync_listen_get_userdata",
      "ozsync_listen_unset_userdata",
      "ozsync_dsl_standard2str",
      "ozsync_fiber_standard2str",
      "ozsync_mobile_opmode2str",
      "ozsync_mobile_rat2str",
  };
  const char *ops[] = {"getcfg",   "free",       "clone",
                       "setcfg",   "register",   "register_cbdata",
                       "unregister", "register_with_cbdata",
                       "unregister_with_cbdata"};
  for (const char *w : {"ata", "cable", "wifi", "dsl", "fiber", "mobile", "meshwan"}) {
    std::string t = std::string(w) + "_sync";
    for (const char *op : ops) s.insert(t + "_" + op);
    s.insert("OZSYNC_STATES_" + t + "_struct");
    for (const char *verb : {"notify", "listen", "listen_stop"})
      s.insert(std::string("ozsync_") + verb + "_" + w);
  }
  return s;
}

TEST(Abi, OzsyncExportsExactlyItsInterface) {
  // Defined dynamic symbols, without the version node.
  std::string out = run("nm -D --defined-only --format=posix '" + kOzsync +
                        "' | awk '$2 != \"A\" {print $1}' | sed 's/@.*//'");
  ASSERT_FALSE(out.empty()) << "nm found nothing in " << kOzsync;
  std::set<std::string> got = words(out);
  std::set<std::string> want = expected_interface();
  for (const auto &name : want) EXPECT_TRUE(got.count(name)) << "missing " << name;
  for (const auto &name : got) EXPECT_TRUE(want.count(name)) << "extra " << name;
}

// The host library's interface: every function its headers declare with
// KIVCSOCK_API, read from the headers rather than from the export list.
std::set<std::string> declared_host_interface() {
  std::set<std::string> s;
  const std::regex decl(R"(^\s*KIVCSOCK_API\b[^(]*?\b([A-Za-z_][A-Za-z0-9_]*)\s*\()");
  for (const char *h : {"include/kivcsock/kivipc.h", "include/kivcsock/kivconfig.h",
                        "include/kivcsock/kivlog.h", "include/kivcsock/kivmeta.h",
                        "include/kivcsock/kivslab.h", "seam/kivtest.h"}) {
    std::ifstream in(std::string(OZSYNC_SOURCE_DIR) + "/" + h);
    EXPECT_TRUE(in) << h;
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, decl)) s.insert(m[1]);
    }
  }
  return s;
}

// Before the export list, the host library also exported 49 instances of
// the C++ runtime's templates, which then became part of its ABI.
TEST(Abi, KivcsockExportsExactlyItsInterface) {
  std::string out = run("nm -D --defined-only --format=posix '" + kKivcsock +
                        "' | awk '$2 != \"A\" {print $1}' | sed 's/@.*//'");
  ASSERT_FALSE(out.empty()) << "nm found nothing in " << kKivcsock;
  std::set<std::string> got = words(out);
  std::set<std::string> want = declared_host_interface();
  ASSERT_GT(want.size(), 10u) << "the headers' declarations were not found";
  for (const auto &name : want) EXPECT_TRUE(got.count(name)) << "missing " << name;
  for (const auto &name : got) EXPECT_TRUE(want.count(name)) << "extra " << name;
}

// The libraries named in a library's dynamic section, in order.
std::vector<std::string> needed(const std::string &lib) {
  std::string out = run("readelf -d '" + lib +
                        "' | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p'");
  std::vector<std::string> names;
  std::istringstream in(out);
  for (std::string w; in >> w;) names.push_back(w);
  return names;
}

std::string soname(const std::string &lib) {
  std::string out = run("readelf -d '" + lib +
                        "' | sed -n 's/.*(SONAME).*\\[\\(.*\\)\\]/\\1/p'");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// libozsync needs the host library and the C library (which holds the
// pthread functions), nothing of the C++ runtime: a platform may link it
// against a host library of its own written in C. A sanitizer build adds
// its runtimes.
TEST(Abi, OzsyncNeedsOnlyTheHostAndLibc) {
  const std::string host = soname(kKivcsock);
  ASSERT_FALSE(host.empty()) << kKivcsock;
  std::vector<std::string> got;
  for (const std::string &name : needed(kOzsync)) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (name.rfind("libasan.so", 0) == 0 || name.rfind("libubsan.so", 0) == 0 ||
        name.rfind("libtsan.so", 0) == 0)
      continue;
#endif
    got.push_back(name);
  }
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {host, "libc.so.6"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// Static constructors show up as _GLOBAL__sub_I_ functions, static
// destructors as calls of __cxa_atexit. Sanitizers add constructors of
// their own, so the check runs in plain builds only.
TEST(Abi, NothingRunsAtLoadTime) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer builds register constructors of their own";
#else
  for (const std::string &lib : {kOzsync, kKivcsock}) {
    std::string all = run("nm '" + lib + "' 2>&1");
    ASSERT_FALSE(all.empty()) << lib;
    EXPECT_EQ(all.find("_GLOBAL__sub_I"), std::string::npos) << lib;
  }
  std::string undefined = run("nm -D --undefined-only '" + kOzsync + "'");
  EXPECT_EQ(undefined.find("__cxa_atexit"), std::string::npos);
  EXPECT_EQ(undefined.find("__cxa_guard"), std::string::npos);
#endif
}

}  // namespace
