// The real velmora_central program given a command line: "--help", "-h" and "--version" print
// their text and end with 0, anything else is refused with 2, and none of them starts anything
// (no log line, no store, lock or folder, no database service), whatever the environment names.
#include <server_process.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using amberlode::testing::ServerOptions;
using amberlode::testing::ServerProcess;
using amberlode::testing::TempDir;
using namespace std::chrono_literals;

constexpr std::string_view kHelpStart = "Utilisation : velmora-central [--help | --version]\n";
constexpr std::string_view kVersion = "Velmora Central " VELMORA_VERSION "\n";

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out_start;  // standard output starts with it (empty: nothing on it)
  std::string err;        // standard error, exactly
};

TEST(HubCommandLine, AnswersOrRefusesBeforeStartingAnything) {
  const std::string try_help = "Essayez « velmora-central --help » pour la liste des options.\n";
  const std::vector<Case> cases = {
      {{"--help"}, 0, std::string(kHelpStart), ""},
      {{"-h"}, 0, std::string(kHelpStart), ""},
      {{"--version"}, 0, std::string(kVersion), ""},
      {{"--version", "--help"}, 0, std::string(kHelpStart), ""},
      {{"--aide"}, 2, "", "velmora-central : option inconnue : --aide\n" + try_help},
      {{"--help", "-x"}, 2, "", "velmora-central : option inconnue : -x\n" + try_help},
      {{"notes.txt"}, 2, "", "velmora-central : argument inattendu : notes.txt\n" + try_help},
      {{"--help=oui"}, 2, "", "velmora-central : option inconnue : --help=oui\n" + try_help},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE("velmora-central" + line);
    TempDir root;
    const fs::path cwd = root.path() / "cwd";
    const fs::path local = root.path() / "local";
    fs::create_directories(cwd);
    fs::create_directories(local);
    ServerOptions o;
    o.program = VELMORA_CENTRAL_PATH;
    o.args = c.args;
    o.working_dir = cwd;
    o.wait_ready = false;
    o.env = {{"LOCALAPPDATA", local.string()}, {"VELMORA_UI", "browser"}};
    ServerProcess hub(o);
    // A hub that starts instead runs until it is stopped.
    const std::optional<int> status = hub.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << "still running; output:\n" << hub.output();
    EXPECT_EQ(*status, c.status);
    if (c.out_start.empty()) {
      EXPECT_EQ(hub.output(), "");
    } else {
      EXPECT_EQ(hub.output().substr(0, c.out_start.size()), c.out_start) << hub.output();
    }
    EXPECT_EQ(hub.errors(), c.err);
    if (c.out_start == kHelpStart) {
      for (const char* text : {"  -h, --help ", "      --version ", "velmora-central(1)"}) {
        EXPECT_NE(hub.output().find(text), std::string::npos) << text;
      }
    }
    for (const char* name : {"central.db", "velmora-central.lock", "services", "data"}) {
      EXPECT_FALSE(fs::exists(cwd / name)) << name;
    }
    EXPECT_TRUE(fs::is_empty(local)) << "LOCALAPPDATA was written";
  }
}

}  // namespace
