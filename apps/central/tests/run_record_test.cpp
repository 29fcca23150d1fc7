/*
 * Checks the small JSON record by which a launched process is recognised later: its parsing, its
 * comparison with the running system and its file in the install folder. A process id alone can be
 * reused once its process is gone, so the record pairs it with the start time, and optionally with
 * namespace numbers. of_process takes the record while the process exists, is_live compares it
 * afterwards, and write, read and remove keep it in .vsp-run.
 */
#include "service_manager/run_record.h"

#include "test_support.h"

#include <platform/process.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace central::test {
namespace {

namespace run_record = service_manager::run_record;
using run_record::Record;

// Three shapes are accepted, with keys in whatever order: pid and start_time; these and
// pid_namespace; these three with user_namespace and namespace_device, which come as a pair. An
// unknown key, a repeated one or half of the pair refuses the whole text instead of being ignored.
TEST(RunRecordTest, ReadsOnlyAnObjectOfPidStartTimeAndPidNamespace) {
  struct Case {
    const char* text;
    std::optional<Record> expected;
  };
  // Zero is valid for start_time and namespace_device but not for pid or the two namespaces.
  // 18446744073709551615 is the largest 64-bit value and must survive intact. 4294967297 is 2^32 +
  // 1: cut to 32 bits it would pass for pid 1, so the range has to be checked before narrowing.
  const Case cases[] = {
      {R"({"pid": 4242, "start_time": 123456})", Record{4242, 123456}},
      {R"({"start_time": 0, "pid": 1})", Record{1, 0}},
      {R"({"pid": 7, "start_time": 18446744073709551615})", Record{7, 18446744073709551615ull}},
      {R"({"pid": 4242, "start_time": 1, "pid_namespace": 4026532000})",
       Record{4242, 1, 4026532000}},
      {R"({"pid_namespace": 9, "pid": 3, "start_time": 2})", Record{3, 2, 9}},
      {R"({"pid": 4242, "start_time": 1, "pid_namespace": 0})", std::nullopt},
      {R"({"pid": 4242, "start_time": 1, "pid_namespace": -9})", std::nullopt},
      {R"({"pid": 4242, "start_time": 1, "pid_namespace": "9"})", std::nullopt},
      {R"({"pid": 4242, "pid_namespace": 9})", std::nullopt},
      {R"({"pid": 4242, "start_time": 1, "pid_namespace": 9, "pid_namespace": 9})", std::nullopt},
      {R"({"pid": 4242, "start_time": 1, "pid_namespace": 9, "extra": 2})", std::nullopt},
      {R"({"pid": 4242, "start_time": 1, "pid_namespace": 9, "user_namespace": 10, )"
       R"("namespace_device": 4})",
       Record{4242, 1, 9, 10, 4}},
      {R"({"namespace_device": 0, "user_namespace": 10, "start_time": 1, "pid": 3, )"
       R"("pid_namespace": 9})",
       Record{3, 1, 9, 10, 0}},
      {R"({"pid": 4242, "start_time": 1, "pid_namespace": 9, "user_namespace": 0, )"
       R"("namespace_device": 4})",
       std::nullopt},
      {R"({"pid": 4242, "start_time": 1, "pid_namespace": 9, "user_namespace": 10})", std::nullopt},
      {R"({"pid": 4242, "start_time": 1, "user_namespace": 10})", std::nullopt},
      {R"({"pid": 4242, "start_time": 1, "user_namespace": 10, "namespace_device": 4, )"
       R"("extra": 9})",
       std::nullopt},
      {R"({"pid": 4242, "start_time": 1, "pid_namespace": 9, "user_namespace": 10, )"
       R"("namespace_device": -4})",
       std::nullopt},
      {R"({"pid": 4242})", std::nullopt},
      {R"({"pid": 4242, "start_time": 1, "extra": 2})", std::nullopt},
      {R"({"pid": 4242, "pid": 4243})", std::nullopt},
      {R"({"pid": 0, "start_time": 1})", std::nullopt},
      {R"({"pid": -1, "start_time": 1})", std::nullopt},
      {R"({"pid": 4294967297, "start_time": 1})", std::nullopt},
      {R"({"pid": "4242", "start_time": 1})", std::nullopt},
      {R"({"pid": 4242, "start_time": -5})", std::nullopt},
      {R"({"pid": 4242, "start_time": 1.5})", std::nullopt},
      {R"([4242, 1])", std::nullopt},
      {R"({"pid": 4242, "start_time": 1)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(run_record::from_json(c.text), c.expected);
  }
  // One record of each shape. The shorter ones must be written without the absent fields, since a
  // pid_namespace of 0 is refused on reading.
  for (const Record& record : {Record{31337, 987654321, 4026532000, 4026532001, 4},
                               Record{31337, 987654321, 4026532000}, Record{31337, 987654321}}) {
    EXPECT_EQ(run_record::from_json(run_record::to_json(record)), record);
  }
}

TEST(RunRecordTest, NamesALiveProcessOnlyWithItsOwnStartTime) {
  auto self = run_record::of_process(::getpid());
  ASSERT_TRUE(self);
  EXPECT_NE(self->pid_namespace, 0u);
  EXPECT_TRUE(run_record::is_live(*self));
  // One off in either direction is enough: the start time has to be equal, not merely close or
  // earlier.
  EXPECT_FALSE(run_record::is_live({self->pid, self->start_time + 1, self->pid_namespace}));
  EXPECT_FALSE(run_record::is_live({self->pid, self->start_time - 1, self->pid_namespace}));

  // An ended child not reaped yet (a zombie) keeps its stat, but no longer runs; reaped, it is
  // gone altogether.
  platform::process::SpawnOptions options;
  options.program = "/bin/true";
  auto child = platform::process::spawn(options);
  ASSERT_TRUE(child.ok());
  const pid_t pid = child->pid();
  // Taken before the child is waited for. Even if it has already ended, its pid stays reserved
  // until then and cannot name another process.
  auto record = run_record::of_process(pid);
  ASSERT_TRUE(record);
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child unreaped. Without it the state below could not
  // be 'Z', and the later wait() would have no child to collect.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(run_record::stat_of(pid)->state, 'Z');
  EXPECT_FALSE(run_record::is_live(*record));
  // This reaps the child, after which its pid has no stat to read.
  ASSERT_TRUE(child->wait().ok());
  EXPECT_FALSE(run_record::stat_of(pid));
  EXPECT_FALSE(run_record::is_live(*record));
}

TEST(RunRecordTest, WrittenPrivateBesideTheDataFolderAndRemoved) {
  TempDir dir;
  const fs::path install = dir.path() / "notes";
  fs::create_directories(install / "data");
  // With no mask, the 0600 below can only come from write itself. The old mask is put back before
  // the first assertion, so a failure cannot leave it changed for later tests.
  const mode_t old_mask = ::umask(0);
  auto written = run_record::write(install, {4242, 77});
  ::umask(old_mask);
  ASSERT_TRUE(written.ok()) << written.error();
  struct stat st;
  ASSERT_EQ(::stat((install / ".vsp-run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(install / ".vsp-run"), R"({"pid": 4242, "start_time": 77})");
  EXPECT_EQ(run_record::read(install), (Record{4242, 77}));

  // After removal, read gives no record rather than an error, the same answer as for an install
  // that never had one.
  run_record::remove(install);
  EXPECT_FALSE(fs::exists(install / ".vsp-run"));
  EXPECT_FALSE(run_record::read(install));
  run_record::remove(install);  // nothing left to remove: no error
}

}  // namespace
}  // namespace central::test
