// The plan of a service's view, on a small stand-in of a system: which folders are bound and how,
// which stay links, what is left out, and which Landlock rules the child adds. What the view
// looks like from inside is the confinement test's (the probe through the real launcher).
#include "service_manager/private_view.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace central::service_manager::private_view {

// Readable failure messages.
void PrintTo(const Step& step, std::ostream* out) {
  *out << "{" << static_cast<int>(step.op) << ", \"" << step.source << "\", \"" << step.target
       << "\", " << step.expected.device << ":" << step.expected.inode << "}";
}
void PrintTo(const Rule& rule, std::ostream* out) {
  *out << "{\"" << rule.path << "\", " << rule.rights << "}";
}

}  // namespace central::service_manager::private_view

namespace central::test {
namespace {

namespace private_view = service_manager::private_view;
namespace access = platform::landlock::access;
using private_view::Op;
using private_view::Rule;
using private_view::Step;

Step dir(const fs::path& at) { return {Op::MakeDir, "", at.string()}; }
Step file(const fs::path& at) { return {Op::MakeFile, "", at.string()}; }
Step bind(const fs::path& from, const fs::path& at, Op op = Op::Bind) {
  return {op, "/oldroot" + from.string(), at.string()};
}
Step bind_ro(const fs::path& at) { return bind(at, at, Op::BindReadOnly); }

private_view::OwnFolder own(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {path, path, {st.st_dev, st.st_ino}};
}
// One of the service's folders, bound only where the child finds that very folder.
Step bind_own(const fs::path& from, const fs::path& at, Op op = Op::Bind) {
  Step step = bind(from, at, op);
  step.expected = own(from).identity;
  return step;
}

// The folders leading to `path`, and itself.
std::vector<Step> dirs_to(const fs::path& path) {
  std::vector<Step> out;
  fs::path so_far = "/";
  for (const fs::path& part : path.relative_path()) out.push_back(dir(so_far /= part));
  return out;
}

// A system with usr/ and etc/ folders, bin -> usr/bin, opt -> a folder outside both, no lib64;
// etc/resolv.conf links to a stub under run/, as with a local resolver.
struct StandIn {
  TempDir root_dir;
  fs::path root = fs::canonical(root_dir.path());
  fs::path install = root / "services" / "x";
  fs::path data = install / "data";

  StandIn() {
    for (const char* folder : {"usr/bin", "etc", "elsewhere", "run/resolve"}) {
      fs::create_directories(root / folder);
    }
    fs::create_directory_symlink("usr/bin", root / "bin");
    fs::create_directory_symlink(root / "elsewhere", root / "opt");
    write_file(root / "run" / "resolve" / "stub", "nameserver 127.0.0.53\n");
    fs::create_symlink("../run/resolve/stub", root / "etc" / "resolv.conf");
    fs::create_directories(data / "tmp");
  }

  private_view::Plan plan() const {
    return private_view::prepare(
        {.system_folders = {root / "usr", root / "etc", root / "bin", root / "opt", root / "lib64"},
         .devices = {"/dev/null"},
         .install = own(install),
         .data = own(data),
         .temp = own(data / "tmp"),
         .working_dir = data,
         .resolv_conf = root / "etc" / "resolv.conf"});
  }
};

std::vector<Step> concat(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(PrivateViewTest, BindsWhatTheServiceMaySeeAtItsOwnPathsAndNothingElse) {
  ScopedEnv temp_root{"TMPDIR", "/var/tmp"};
  StandIn system;
  const fs::path& r = system.root;
  const fs::path stub = r / "run" / "resolve" / "stub";
  const auto plan = system.plan();
  EXPECT_EQ(plan.steps, concat({dirs_to(r / "usr"),
                                {bind_ro(r / "usr"),
                                 dir(r / "etc"),
                                 bind_ro(r / "etc"),
                                 {Op::Link, "usr/bin", (r / "bin").string()},
                                 dir(r / "opt"),
                                 bind(r / "elsewhere", r / "opt", Op::BindReadOnly),
                                 dir("/sys"),
                                 bind_ro("/sys"),
                                 dir("/dev"),
                                 file("/dev/null"),
                                 bind("/dev/null", "/dev/null"),
                                 dir("/dev/shm"),
                                 {Op::SharedMemory, "", "/dev/shm"},
                                 dir(r / "services")},
                                {dir(system.install),
                                 bind_own(system.install, system.install, Op::BindReadOnly),
                                 dir(system.data), bind_own(system.data, system.data), dir("/tmp"),
                                 bind_own(system.data / "tmp", "/tmp"), dir(r / "run"),
                                 dir(r / "run" / "resolve"), file(stub), bind_ro(stub)}}));
  EXPECT_EQ(plan.rules, (std::vector<Rule>{{"/dev/shm", access::kReadWrite},
                                           {"/tmp", access::kReadWrite},
                                           {stub.string(), access::kReadFile},
                                           {"/proc", access::kReadOnly}}));
  EXPECT_EQ(plan.working_dir, system.data.string());
}

// A /tmp of TMPDIR would hide the service's own folders there: it keeps only the way to them.
TEST(PrivateViewTest, ServiceFoldersUnderTmpKeepTheirPlaceAndTmpIsNotBound) {
  ScopedEnv temp_root{"TMPDIR", "/tmp"};
  StandIn system;
  const auto plan = system.plan();
  for (const Step& step : plan.steps) {
    EXPECT_FALSE(step.op == Op::Bind && step.target == "/tmp") << step.source;
  }
  EXPECT_NE(std::find(plan.steps.begin(), plan.steps.end(),
                      bind_own(system.install, system.install, Op::BindReadOnly)),
            plan.steps.end());
  EXPECT_EQ(plan.rules.size(), 3u);
  EXPECT_EQ(plan.rules.back(), (Rule{"/proc", access::kReadOnly}));
}

// Where the name-lookup file is a plain file of a bound folder, nothing more is bound for it.
TEST(PrivateViewTest, ANameLookupFileInsideTheSystemFoldersNeedsNoBindOfItsOwn) {
  ScopedEnv temp_root{"TMPDIR", "/var/tmp"};
  StandIn system;
  fs::remove(system.root / "etc" / "resolv.conf");
  write_file(system.root / "etc" / "resolv.conf", "nameserver 127.0.0.1\n");
  const auto plan = system.plan();
  EXPECT_EQ(plan.rules, (std::vector<Rule>{{"/dev/shm", access::kReadWrite},
                                           {"/tmp", access::kReadWrite},
                                           {"/proc", access::kReadOnly}}));
  EXPECT_EQ(plan.steps.back(), bind_own(system.data / "tmp", "/tmp"));
}

}  // namespace
}  // namespace central::test
