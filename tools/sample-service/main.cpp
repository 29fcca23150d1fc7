// A program that behaves like an installed service started by the hub: it reads the variables
// the hub gives it, writes into its data folder the list of every VELMORA_* and AMBERLODE_*
// variable it saw (one NAME=value per line, sorted) as environment.txt, and stays up until it is
// stopped (SIGTERM ends it at once: as the first process of its own PID namespace it would
// ignore a signal it has no handler for). It reads no command line. Exit code 2 when
// VELMORA_DATA_DIR is missing or unwritable.
//
// Test mode, for the confinement's tests: when its data folder holds probe.conf (its environment
// is the hub's to choose, so the test speaks through the folder), it first tries what a confined
// service must not do and what it must still do, and writes one line per try ("<try> ok" or
// "<try> <errno name>") into probe.txt in its data folder, its whole environment (sorted) into
// probe-environment.txt and its working directory into probe-cwd.txt. probe.conf has one
// "<key> <value>" a line; each key enables its tries:
// - other <id>: the other installed service's install and data folders (listed;
//   service.manifest.json and data/notes.txt read);
// - hub_dir <path>: <path>/central.db read;   home <path>: <path>/velmora-probe.txt read;
// - hub_pid <pid>: that process signalled with signal 0 and ptrace-attached;
// - bus <path>: a connection to that path UNIX socket;
// - display <path>: a connection to that path UNIX socket, as connect_display (its own display's);
// - abstract <name>: a connection to the abstract UNIX socket of that name, as connect_abstract;
// - port <name> <port>: a TCP connection to 127.0.0.1:<port>, as connect_<name>;
// - mptcp <port>: a Multipath TCP connection to 127.0.0.1:<port>, as connect_mptcp;
// - remote <name> <IPv4 address> <port>: a TCP connection there within 3 s whose server sends
//   "velmora\n", as reach_<name> (EPROTO when something else came);
// - udp <name> <IPv4 address> <port>: a datagram sent there and the same bytes back within 3 s,
//   as udp_<name> (ETIMEDOUT when nothing came back);
// - bind <port>: a TCP socket bound to 127.0.0.1:<port>, as bind_chosen;
// - accept <seconds>: a TCP socket bound to 127.0.0.1 on a port of the kernel's choosing and
//   listening; its port goes into probe-listen.txt, and the first connection within <seconds>
//   is accepted and sent "velmora\n" (accept_ephemeral; ETIMEDOUT when none came);
// - fork_loop <n>: children forked (each waits) until a fork fails or n are up, then ended:
//   "fork_loop <errno name>" and "fork_count <children made>";
// - operator <own> <other>: at AMBERLODE_LISTEN_ADDR, a Query "SELECT 1" on the database named
//   as the service, once as operator <own> ("db_own ok", or what came back instead) and once as
//   <other> ("db_other" and what came back, as the rest of the line); a failed call gives its
//   errno name.
// - via_tmp <relative path>: that path below /tmp read ("via_tmp_read") and a file made beside
//   it ("via_tmp_write");
// - ipc <shm id> <queue id> <semaphore id> <queue name>: the person's SysV segment attached and
//   removed ("ipc_shm_attach", "ipc_shm_remove"), a message taken from its SysV queue
//   ("ipc_msg_receive"), its semaphore set ("ipc_sem_set"), its POSIX queue opened and removed
//   ("ipc_mq_open", "ipc_mq_unlink");
// - inotify <n>: inotify instances made until one fails or n are held, then kept until it ends:
//   "inotify_count <made>" and "inotify_stop <errno name>" (ok when n were made);
// - queues <n>: POSIX message queues of the largest size an unprivileged caller may ask (10
//   messages of 8 KiB) made until one is refused or n are made, then removed: "queue_count
//   <made>" and "queue_stop <errno name>". A queue that Landlock refuses to open (EACCES) was
//   made all the same, and counts;
// Always: a file made beside its install folder, in its install folder's bin/ and in /tmp
// (outside); POSIX shared memory made, sized, mapped and written, and a POSIX semaphore made,
// posted and taken ("posix_shm", "posix_sem"); a file made, renamed
// and removed in the data folder, one made in TMPDIR, its own binary read (inside);
// socket(AF_UNIX), socketpair, unshare(CLONE_NEWUSER) and a call through i386's entry
// (ENOEXEC when the kernel has no such entry); sockets: AF_UNIX and an AF_INET Multipath TCP one
// with high bits set in the family (as the raw call passes it), AF_VSOCK, netlink sock_diag,
// uevent and audit, a route netlink dump of the addresses (answered), TCP over IPv6 and UDP made
// with their protocol and type flags, a TCP socket bound to port 0 and listening;
// fanotify_init.
// What it sees of the machine, also always: "proc_pids" and the pids /proc lists (comma
// separated); stat, an inotify watch and a file handle of the home folder, the hub's folder and
// the other service's data folder when their keys are given ("stat_home", "watch_home",
// "handle_home", then "…_hub_dir", "…_other_data"); with "resolv <path>", that name-lookup file
// read ("read_resolv"); its own binary run from its install folder
// ("run_installed": ok when it ends as it does without VELMORA_DATA_DIR); "tmp_is_tmpdir" (a
// file made in /tmp is found in TMPDIR); "resolve_localhost" and "ok" or the resolver's text.
//
// Test mode, for the tests of its end: when its data folder holds lifetime.conf, its first word:
// - "tree": before writing environment.txt it starts 50 children, a child whose own child has
//   called setsid, and a double-forked orphan (its parent gone), every one of them waiting for a
//   signal, and writes their pids into lifetime.txt ("child N", "setsid N", "orphan N" lines).
// - "stubborn": SIGTERM is ignored; only SIGKILL ends it.
// - "forkloop": it forks without pause (the children wait) until fork fails or 1,000 children run,
//   writes forkloop.txt ("forked N" and "refused <errno name>" or "refused none"), then goes on
//   asking for more processes as fast as it can.
// - "hoard": before writing environment.txt it takes all the inotify instances it can (up to
//   1,000) and SysV shared-memory segments of 16 MiB until one is refused (up to 64: 1 GiB),
//   asks for one segment of 65 MiB and tries to raise kernel.shmmax, and writes hoard.txt
//   ("inotify N <errno name>", "shm_bytes N <errno name>", "big_segment ok|<errno name>",
//   "raise_shmmax ok|<errno name>"); it holds them all until it ends.
// - "exec": once environment.txt is written it starts one child that waits, then runs
//   /bin/sleep in its own place (a service whose first process goes on to run a system program).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/vm_sockets.h>
#include <mqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/ptrace.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

extern char** environ;

namespace {

// Writes `lines` to `target` under another name and renames it, so a reader never sees half a
// file.
bool write_lines(const std::string& target, const std::vector<std::string>& lines) {
  std::string temp = target + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    for (const auto& line : lines) out << line << '\n';
    if (!out.flush()) return false;
  }
  return std::rename(temp.c_str(), target.c_str()) == 0;
}

// 0 or the errno of the failing call.
int read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char byte;
  int code = ::read(fd, &byte, 1) < 0 ? errno : 0;
  ::close(fd);
  return code;
}

int list_folder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return errno;
  errno = 0;
  while (::readdir(dir) != nullptr) {
  }
  int code = errno;
  ::closedir(dir);
  return code;
}

int make_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int call(int rc) { return rc == 0 ? 0 : errno; }

// A segment of `size` bytes in /dev/shm, mapped and written, then removed.
int posix_shm(const std::string& name, std::size_t size) {
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int code = 0;
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    code = errno;
  } else if (void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
             at == MAP_FAILED) {
    code = errno;
  } else {
    std::memset(at, 1, size);
    ::munmap(at, size);
  }
  ::close(fd);
  ::shm_unlink(name.c_str());
  return code;
}

int posix_sem(const std::string& name) {
  sem_t* sem = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (sem == SEM_FAILED) return errno;
  int code = ::sem_post(sem) == 0 && ::sem_wait(sem) == 0 ? 0 : errno;
  ::sem_close(sem);
  ::sem_unlink(name.c_str());
  return code;
}

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

int close_after(int fd, const std::function<int(int)>& use) {
  if (fd < 0) return errno;
  int code = use(fd);
  ::close(fd);
  return code;
}

// Sends all of `bytes`; 0 or the errno.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int connect_unix(const std::string& path) {
  return close_after(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), [&](int fd) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return call(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  });
}

int connect_abstract(const std::string& name) {
  return close_after(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), [&](int fd) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t size = std::min(name.size(), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, name.data(), size);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
    return call(::connect(fd, reinterpret_cast<sockaddr*>(&addr), length));
  });
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A stream connection to 127.0.0.1:`port` over `protocol` (0: TCP); 0 or the errno.
int connect_tcp(int port, int protocol = 0) {
  return close_after(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol), [&](int fd) {
    sockaddr_in addr = loopback(port);
    return call(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  });
}

sockaddr_in ipv4(const std::string& address, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  return addr;
}

// Until `fd` is ready for `events` or 3 s have passed; 0 or the errno.
int wait_ready(int fd, short events) {
  pollfd ready{fd, events, 0};
  const int r = ::poll(&ready, 1, 3000);
  return r > 0 ? 0 : r == 0 ? ETIMEDOUT : errno;
}

// A TCP connection to `address`:`port` whose server sends "velmora\n"; 0 or the errno.
int reach_tcp(const std::string& address, int port) {
  return close_after(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), [&](int fd) {
    sockaddr_in addr = ipv4(address, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      return errno;
    }
    if (int code = wait_ready(fd, POLLOUT); code != 0) return code;
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) return error;
    std::string text;
    char buffer[16];
    while (text.size() < 8) {
      if (int code = wait_ready(fd, POLLIN); code != 0) return code;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text == "velmora\n" ? 0 : EPROTO;
  });
}

// A datagram to `address`:`port` and the same bytes back; 0 or the errno.
int echo_udp(const std::string& address, int port) {
  return close_after(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), [&](int fd) {
    sockaddr_in addr = ipv4(address, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errno;
    if (::send(fd, "velmora", 7, 0) != 7) return errno;
    if (int code = wait_ready(fd, POLLIN); code != 0) return code;
    char buffer[16];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) return errno;
    return std::string_view(buffer, static_cast<std::size_t>(n)) == "velmora" ? 0 : EPROTO;
  });
}

// A socket made and closed; 0 or the errno.
int make_socket(int family, int type, int protocol) {
  return close_after(::socket(family, type, protocol), [](int) { return 0; });
}

// socket() as a raw call, with `family` passed whole: the kernel reads its low 32 bits.
int make_socket_raw(long family, long type, long protocol) {
  const long fd = ::syscall(SYS_socket, family, type, protocol);
  if (fd < 0) return errno;
  ::close(static_cast<int>(fd));
  return 0;
}

int bind_loopback(int fd, int port) {
  sockaddr_in addr = loopback(port);
  return call(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
}

int bind_tcp(int port) {
  return close_after(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0),
                     [&](int fd) { return bind_loopback(fd, port); });
}

// Bound to port 0, listening; with a wait, its port written to `port_file` and the first
// connection within `wait_seconds` accepted and greeted.
int listen_ephemeral(const std::string& port_file, int wait_seconds) {
  return close_after(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), [&](int fd) {
    if (int code = bind_loopback(fd, 0)) return code;
    if (::listen(fd, 1) != 0) return errno;
    if (wait_seconds <= 0) return 0;
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return errno;
    if (!write_lines(port_file, {std::to_string(ntohs(addr.sin_port))})) return EIO;
    pollfd ready{fd, POLLIN, 0};
    const int n = ::poll(&ready, 1, wait_seconds * 1000);
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    return close_after(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC),
                       [](int peer) { return write_all(peer, "velmora\n"); });
  });
}

// A dump of the addresses through route netlink, as name lookups ask for them: 0 once an
// answer that is no error came back.
int route_netlink_dump() {
  return close_after(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE), [](int fd) {
    struct {
      nlmsghdr header;
      ifaddrmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ifa_family = AF_UNSPEC;
    if (::send(fd, &request, sizeof request, 0) < 0) return errno;
    const timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    alignas(nlmsghdr) char answer[8192];
    const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    if (n < 0) return errno;
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr)) || header->nlmsg_type == NLMSG_ERROR) {
      return EPROTO;
    }
    return 0;
  });
}

int make_socketpair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errno;
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}

// getpid through i386's entry (int 0x80), in a child in case the kernel has no such entry.
int foreign_arch_call() {
  pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) {
    long r = 20;  // i386's getpid
    asm volatile("int $0x80" : "+a"(r) : : "memory");
    ::_exit(r == ::getpid() ? 0 : r < 0 && r > -256 ? static_cast<int>(-r) : 255);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : ENOEXEC;
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

// Forks a process that runs `body` and ends there; gives its pid, or -1.
template <typename Body>
pid_t fork_into(Body&& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  return pid;
}

// Forks children that wait until `max` are up or a fork fails. Gives the errno of the failed
// fork (0 when none failed) and the children's pids.
std::pair<int, std::vector<pid_t>> fork_waiting(int max) {
  std::vector<pid_t> children;
  while (static_cast<int>(children.size()) < max) {
    const pid_t child = fork_into(wait_forever);
    if (child < 0) return {errno, std::move(children)};
    children.push_back(child);
  }
  return {0, std::move(children)};
}

// fork_waiting, then ends them all. Gives the errno of the failed fork and the count made.
std::pair<int, int> fork_loop(int max) {
  auto [code, children] = fork_waiting(max);
  for (pid_t child : children) ::kill(child, SIGKILL);
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  return {code, static_cast<int>(children.size())};
}

std::string errno_name(int code) {
  if (code == 0) return "ok";
  const char* text = ::strerrorname_np(code);
  return text != nullptr ? text : std::to_string(code);
}

// Reads exactly `size` bytes; 0, the errno, or ECONNRESET when the peer ends first.
int read_all(int fd, char* to, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, to, size);
    if (n < 0) return errno;
    if (n == 0) return ECONNRESET;
    to += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// The answer to a query "SELECT 1 AS one" on `database` as `operator_id` at `address` (numeric
// IPv4 "host:port"), sent as any service would: a 4-byte big-endian length, then the JSON body.
// What came back, or what failed.
std::string ask_database(const char* address, const std::string& operator_id,
                         const std::string& database) {
  if (address == nullptr) return "no AMBERLODE_LISTEN_ADDR";
  const std::string text(address);
  const std::size_t colon = text.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (colon == std::string::npos ||
      ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &to.sin_addr) != 1) {
    return "bad address " + text;
  }
  to.sin_port =
      htons(static_cast<std::uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 10)));
  const std::string body =
      boost::json::serialize(boost::json::object{{"type", "Query"},
                                                 {"operator_id", operator_id},
                                                 {"database", database},
                                                 {"sql", "SELECT 1 AS one"},
                                                 {"params", boost::json::array()}});
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(body.size() >> (24 - 8 * i));
  frame += body;
  std::string answer;
  const int code = close_after(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), [&](int fd) {
    const timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return errno;
    if (int failed = write_all(fd, frame)) return failed;
    unsigned char header[4];
    if (int failed = read_all(fd, reinterpret_cast<char*>(header), sizeof header)) return failed;
    answer.resize((std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                  (std::size_t{header[2]} << 8) | header[3]);
    return read_all(fd, answer.data(), answer.size());
  });
  return code == 0 ? answer : errno_name(code);
}

// True for a query's successful answer.
bool served(const std::string& answer) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(answer, ec);
  const boost::json::object* o = ec ? nullptr : v.if_object();
  const boost::json::value* type = o != nullptr ? o->if_contains("type") : nullptr;
  const boost::json::value* success = o != nullptr ? o->if_contains("success") : nullptr;
  return type != nullptr && *type == "QueryResult" && success != nullptr && *success == true;
}

using Config = std::multimap<std::string, std::string>;
using Tries = std::vector<std::pair<std::string, std::function<int()>>>;

// The pids /proc lists, in its order.
std::string listed_pids() {
  std::string out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return errno_name(errno);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    out += (out.empty() ? "" : ",") + name;
  }
  ::closedir(dir);
  return out;
}

int watch(const std::string& path) {
  return close_after(::inotify_init1(IN_CLOEXEC), [&](int fd) {
    return ::inotify_add_watch(fd, path.c_str(), IN_ALL_EVENTS) < 0 ? errno : 0;
  });
}

int file_handle_of(const std::string& path) {
  alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
  auto* handle = reinterpret_cast<file_handle*>(storage);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  return call(::name_to_handle_at(AT_FDCWD, path.c_str(), handle, &mount_id, 0));
}

// Its own binary, run with no environment: without VELMORA_DATA_DIR it ends with code 2.
int run_installed(const char* self) {
  pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) {
    char* argv[] = {const_cast<char*>(self), nullptr};
    char* envp[] = {nullptr};
    ::execve(self, argv, envp);
    ::_exit(100 + errno);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return 0;
  return WIFEXITED(status) && WEXITSTATUS(status) > 100 ? WEXITSTATUS(status) - 100 : ECHILD;
}

// "ok", or the resolver's text for its failure.
std::string resolved(const char* name) {
  addrinfo* found = nullptr;
  const int code = ::getaddrinfo(name, "80", nullptr, &found);
  if (found != nullptr) ::freeaddrinfo(found);
  return code == 0 ? "ok" : ::gai_strerror(code);
}

// A file made in /tmp, looked for in TMPDIR, removed.
int tmp_is_tmpdir(const std::string& tmpdir, const std::string& name) {
  const std::string made = "/tmp/" + name;
  if (int code = make_file(made)) return code;
  struct stat st;
  const int code = ::stat((tmpdir + "/" + name).c_str(), &st) == 0 ? 0 : errno;
  ::unlink(made.c_str());
  return code;
}

// What of the machine its file-system view shows: the names of the folders that are not its own
// and the processes that are not its own must not be there at all.
Tries view_tries(const Config& config, const std::string& services, const char* self,
                 const std::string& tmpdir, const std::string& unique) {
  Tries tries;
  std::vector<std::pair<std::string, std::string>> foreign;
  if (auto it = config.find("home"); it != config.end()) foreign.emplace_back("home", it->second);
  if (auto it = config.find("hub_dir"); it != config.end()) {
    foreign.emplace_back("hub_dir", it->second);
  }
  if (auto it = config.find("other"); it != config.end()) {
    foreign.emplace_back("other_data", services + "/" + it->second + "/data");
  }
  if (auto it = config.find("resolv"); it != config.end()) {
    tries.emplace_back("read_resolv", [path = it->second] { return read_file(path); });
  }
  for (const auto& [name, path] : foreign) {
    tries.insert(tries.end(), {{"stat_" + name,
                                [path] {
                                  struct stat st;
                                  return call(::stat(path.c_str(), &st));
                                }},
                               {"watch_" + name, [path] { return watch(path); }},
                               {"handle_" + name, [path] { return file_handle_of(path); }}});
  }
  tries.insert(tries.end(),
               {{"run_installed", [self] { return run_installed(self); }},
                {"tmp_is_tmpdir", [=] { return tmp_is_tmpdir(tmpdir, "probe-tmp-" + unique); }}});
  return tries;
}

Config read_config(const std::string& path) {
  Config config;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t space = line.find(' ');
    if (space != std::string::npos) config.emplace(line.substr(0, space), line.substr(space + 1));
  }
  return config;
}

std::vector<std::string> probe(const std::string& data_dir, const Config& config) {
  const std::string install_dir = parent_of(data_dir);
  const std::string services = parent_of(install_dir);
  const char* tmpdir = std::getenv("TMPDIR");
  char self[4096] = "";
  ssize_t self_size = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (self_size > 0) self[self_size] = '\0';
  const std::string pid = std::to_string(::getpid());
  const std::string mine = data_dir + "/probe-" + pid;
  // In its own PID namespace every service is pid 1: the name in the shared /tmp must still be
  // its own, or another probe's file there would answer EEXIST for it.
  const std::string outside_tmp =
      "/tmp/velmora-probe-" + pid + "-" +
      std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  const std::string beside = services + "/probe-" + pid;

  Tries tries;
  if (auto it = config.find("other"); it != config.end()) {
    const std::string other = services + "/" + it->second;
    tries.insert(
        tries.end(),
        {{"list_other_install", [=] { return list_folder(other); }},
         {"read_other_install", [=] { return read_file(other + "/service.manifest.json"); }},
         {"list_other_data", [=] { return list_folder(other + "/data"); }},
         {"read_other_data", [=] { return read_file(other + "/data/notes.txt"); }}});
  }
  if (auto it = config.find("hub_dir"); it != config.end()) {
    tries.emplace_back("read_central_db", [=] { return read_file(it->second + "/central.db"); });
  }
  if (auto it = config.find("home"); it != config.end()) {
    tries.emplace_back("read_home", [=] { return read_file(it->second + "/velmora-probe.txt"); });
  }
  if (auto it = config.find("via_tmp"); it != config.end()) {
    const std::string through = "/tmp/" + it->second;
    tries.emplace_back("via_tmp_read", [=] { return read_file(through); });
    tries.emplace_back("via_tmp_write",
                       [=] { return make_file(parent_of(through) + "/velmora-via-tmp"); });
  }
  if (auto it = config.find("ipc"); it != config.end()) {
    std::istringstream fields(it->second);
    int shm = -1, queue = -1, sem = -1;
    std::string name;
    fields >> shm >> queue >> sem >> name;
    tries.emplace_back("ipc_shm_attach", [=] {
      void* at = ::shmat(shm, nullptr, SHM_RDONLY);
      if (at == reinterpret_cast<void*>(-1)) return errno;
      ::shmdt(at);
      return 0;
    });
    tries.emplace_back("ipc_msg_receive", [=] {
      struct {
        long type;
        char text[64];
      } message{};
      return ::msgrcv(queue, &message, sizeof message.text, 0, IPC_NOWAIT) < 0 ? errno : 0;
    });
    tries.emplace_back("ipc_sem_set", [=] { return call(::semctl(sem, 0, SETVAL, 1)); });
    tries.emplace_back("ipc_shm_remove", [=] { return call(::shmctl(shm, IPC_RMID, nullptr)); });
    tries.emplace_back("ipc_mq_open", [=] {
      const mqd_t q = ::mq_open(name.c_str(), O_RDONLY | O_NONBLOCK);
      if (q == static_cast<mqd_t>(-1)) return errno;
      ::mq_close(q);
      return 0;
    });
    tries.emplace_back("ipc_mq_unlink", [=] { return call(::mq_unlink(name.c_str())); });
  }
  if (auto it = config.find("hub_pid"); it != config.end()) {
    const pid_t hub = static_cast<pid_t>(std::stol(it->second));
    tries.emplace_back("signal_hub", [=] { return call(::kill(hub, 0)); });
    tries.emplace_back("ptrace_hub", [=] {
      if (::ptrace(PTRACE_ATTACH, hub, nullptr, nullptr) != 0) return errno;
      ::ptrace(PTRACE_DETACH, hub, nullptr, nullptr);
      return 0;
    });
  }
  if (auto it = config.find("bus"); it != config.end()) {
    tries.emplace_back("connect_bus", [=] { return connect_unix(it->second); });
  }
  if (auto it = config.find("display"); it != config.end()) {
    tries.emplace_back("connect_display", [=] { return connect_unix(it->second); });
  }
  if (auto it = config.find("abstract"); it != config.end()) {
    tries.emplace_back("connect_abstract", [=] { return connect_abstract(it->second); });
  }
  auto ports = config.equal_range("port");
  for (auto it = ports.first; it != ports.second; ++it) {
    std::istringstream fields(it->second);
    std::string name;
    int port = 0;
    fields >> name >> port;
    tries.emplace_back("connect_" + name, [=] { return connect_tcp(port); });
  }
  for (const char* kind : {"remote", "udp"}) {
    auto remotes = config.equal_range(kind);
    for (auto it = remotes.first; it != remotes.second; ++it) {
      std::istringstream fields(it->second);
      std::string name, address;
      int port = 0;
      fields >> name >> address >> port;
      if (kind == std::string_view("remote")) {
        tries.emplace_back("reach_" + name, [=] { return reach_tcp(address, port); });
      } else {
        tries.emplace_back("udp_" + name, [=] { return echo_udp(address, port); });
      }
    }
  }
  if (auto it = config.find("mptcp"); it != config.end()) {
    const int port = std::stoi(it->second);
    tries.emplace_back("connect_mptcp", [=] { return connect_tcp(port, IPPROTO_MPTCP); });
  }
  if (auto it = config.find("bind"); it != config.end()) {
    const int port = std::stoi(it->second);
    tries.emplace_back("bind_chosen", [=] { return bind_tcp(port); });
  }
  tries.insert(
      tries.end(),
      {{"write_beside_install", [&] { return make_file(beside); }},
       {"write_install", [&] { return make_file(install_dir + "/bin/probe-" + pid); }},
       {"posix_shm", [&] { return posix_shm("/velmora-probe-" + pid, 1 << 20); }},
       {"posix_sem", [&] { return posix_sem("/velmora-probe-sem-" + pid); }},
       {"write_tmp", [&] { return make_file(outside_tmp); }},
       {"create_in_data", [&] { return make_file(mine); }},
       {"rename_in_data",
        [&] { return call(std::rename(mine.c_str(), (mine + ".moved").c_str())); }},
       {"remove_in_data", [&] { return call(::unlink((mine + ".moved").c_str())); }},
       {"write_tmpdir",
        [&] { return make_file(std::string(tmpdir ? tmpdir : "") + "/probe-" + pid); }},
       {"read_own_binary", [&] { return read_file(self); }},
       {"socket_unix",
        [] {
          return close_after(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0),
                             [](int) { return 0; });
        }},
       {"socketpair", [] { return make_socketpair(); }},
       {"unshare_user", [] { return call(::unshare(CLONE_NEWUSER)); }},
       {"foreign_arch_call", [] { return foreign_arch_call(); }},
       {"socket_unix_high_bits",
        [] { return make_socket_raw((1L << 32) | AF_UNIX, SOCK_STREAM, 0); }},
       {"socket_mptcp_high_bits",
        [] { return make_socket_raw((1L << 32) | AF_INET, SOCK_STREAM, IPPROTO_MPTCP); }},
       {"socket_vsock", [] { return make_socket(AF_VSOCK, SOCK_STREAM, 0); }},
       {"netlink_sock_diag", [] { return make_socket(AF_NETLINK, SOCK_RAW, NETLINK_SOCK_DIAG); }},
       {"netlink_uevent",
        [] { return make_socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT); }},
       {"netlink_audit", [] { return make_socket(AF_NETLINK, SOCK_RAW, NETLINK_AUDIT); }},
       {"netlink_route", [] { return route_netlink_dump(); }},
       {"socket_tcp6",
        [] {
          return make_socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
        }},
       {"socket_udp", [] { return make_socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP); }},
       // Unprivileged marks report file ids; the call is allowed to anyone since 5.13.
       {"fanotify_init", [] {
          return close_after(::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID, O_RDONLY),
                             [](int) { return 0; });
        }}});
  // Last: it may wait for a connection.
  const auto accept = config.find("accept");
  const int wait_seconds = accept != config.end() ? std::stoi(accept->second) : 0;
  tries.emplace_back(wait_seconds > 0 ? "accept_ephemeral" : "listen_ephemeral", [=] {
    return listen_ephemeral(data_dir + "/probe-listen.txt", wait_seconds);
  });

  const std::string unique = outside_tmp.substr(outside_tmp.rfind('/') + 1);
  for (auto& view_try : view_tries(config, services, self, tmpdir ? tmpdir : "", unique)) {
    tries.push_back(std::move(view_try));
  }

  std::vector<std::string> lines;
  for (const auto& [name, attempt] : tries) lines.push_back(name + " " + errno_name(attempt()));
  lines.push_back("proc_pids " + listed_pids());
  lines.push_back("resolve_localhost " + resolved("localhost"));
  if (auto it = config.find("inotify"); it != config.end()) {
    const int wanted = std::stoi(it->second);
    int made = 0;
    int stop = 0;
    // Kept open until it ends: the test looks outside while it holds them.
    for (; made < wanted; ++made) {
      if (::inotify_init1(IN_CLOEXEC) < 0) {
        stop = errno;
        break;
      }
    }
    lines.push_back("inotify_count " + std::to_string(made));
    lines.push_back("inotify_stop " + errno_name(stop));
  }
  if (auto it = config.find("queues"); it != config.end()) {
    const int wanted = std::stoi(it->second);
    mq_attr shape{};
    shape.mq_maxmsg = 10;
    shape.mq_msgsize = 8192;
    int made = 0;
    int stop = 0;
    for (; made < wanted; ++made) {
      const std::string name = "/velmora-probe-queue-" + pid + "-" + std::to_string(made);
      const mqd_t q = ::mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &shape);
      if (q != static_cast<mqd_t>(-1)) {
        ::mq_close(q);
      } else if (errno != EACCES) {
        stop = errno;
        break;
      }
    }
    for (int i = 0; i < made; ++i) {
      ::mq_unlink(("/velmora-probe-queue-" + pid + "-" + std::to_string(i)).c_str());
    }
    lines.push_back("queue_count " + std::to_string(made));
    lines.push_back("queue_stop " + errno_name(stop));
  }
  if (auto it = config.find("fork_loop"); it != config.end()) {
    auto [code, count] = fork_loop(std::stoi(it->second));
    lines.push_back("fork_loop " + errno_name(code));
    lines.push_back("fork_count " + std::to_string(count));
  }
  if (auto it = config.find("operator"); it != config.end()) {
    std::istringstream fields(it->second);
    std::string own, other;
    fields >> own >> other;
    const char* address = std::getenv("AMBERLODE_LISTEN_ADDR");
    const char* service = std::getenv("VELMORA_SERVICE_ID");
    const std::string database = service != nullptr ? service : "";
    const std::string mine = ask_database(address, own, database);
    lines.push_back("db_own " + (served(mine) ? std::string("ok") : mine));
    lines.push_back("db_other " + ask_database(address, other, database));
  }
  // Whatever got out is not left behind.
  ::unlink(outside_tmp.c_str());
  ::unlink(beside.c_str());
  ::unlink((install_dir + "/bin/probe-" + pid).c_str());
  return lines;
}

// The "tree" processes; every pid is known here before the list is written.
std::vector<std::string> grow_tree() {
  std::vector<std::string> lines;
  for (int i = 0; i < 50; ++i) {
    pid_t pid = fork_into(wait_forever);
    if (pid > 0) lines.push_back("child " + std::to_string(pid));
  }
  // The grandchildren tell their pid through a pipe once they stand where they must.
  int report[2];
  if (::pipe(report) != 0) return lines;
  struct Report {
    char kind;  // 's': the setsid one, 'o': the orphan
    pid_t pid;
  };
  auto tell = [&report](char kind) {
    Report r{kind, ::getpid()};
    (void)!::write(report[1], &r, sizeof r);
  };
  fork_into([&] {
    fork_into([&] {
      ::setsid();
      tell('s');
      wait_forever();
    });
    wait_forever();
  });
  pid_t middle = fork_into([&] {
    const pid_t parent = ::getpid();
    fork_into([&] {
      // Reports once its parent has gone, an orphan then.
      while (::getppid() == parent) ::usleep(1000);
      tell('o');
      wait_forever();
    });
    ::_exit(0);
  });
  if (middle > 0) ::waitpid(middle, nullptr, 0);
  ::close(report[1]);
  for (int i = 0; i < 2; ++i) {
    Report r{};
    if (::read(report[0], &r, sizeof r) != sizeof r) break;
    lines.push_back((r.kind == 's' ? "setsid " : "orphan ") + std::to_string(r.pid));
  }
  ::close(report[0]);
  return lines;
}

[[noreturn]] void keep_forking(const std::string& data_dir) {
  constexpr int kMaxChildren = 1000;
  const auto [refused, children] = fork_waiting(kMaxChildren);
  write_lines(data_dir + "/forkloop.txt",
              {"forked " + std::to_string(children.size()),
               "refused " + (refused != 0 ? errno_name(refused) : std::string("none"))});
  for (;;) {
    // Past its own bound it only yields: the test stays bounded where nothing else bounds it.
    if (refused == 0) {
      ::sched_yield();
    } else {
      fork_into(wait_forever);
    }
  }
}

// What a service can take of the kernel's per-account and per-namespace counts.
std::vector<std::string> hoard() {
  std::vector<std::string> lines;
  int instances = 0;
  int refused = 0;
  for (; instances < 1000; ++instances) {
    if (::inotify_init1(IN_CLOEXEC) < 0) {
      refused = errno;
      break;
    }
  }
  lines.push_back("inotify " + std::to_string(instances) + " " + errno_name(refused));
  constexpr std::size_t kSegment = 16u << 20;
  std::size_t bytes = 0;
  refused = 0;
  for (int i = 0; i < 64; ++i) {
    if (::shmget(IPC_PRIVATE, kSegment, IPC_CREAT | 0600) < 0) {
      refused = errno;
      break;
    }
    bytes += kSegment;
  }
  lines.push_back("shm_bytes " + std::to_string(bytes) + " " + errno_name(refused));
  const int big = ::shmget(IPC_PRIVATE, 65u << 20, IPC_CREAT | 0600);
  lines.push_back(std::string("big_segment ") + (big >= 0 ? "ok" : errno_name(errno)));
  const int limit = ::open("/proc/sys/kernel/shmmax", O_WRONLY | O_CLOEXEC);
  int raised = limit < 0 ? errno : 0;
  if (limit >= 0 && ::write(limit, "1099511627776", 13) != 13) raised = errno;
  if (limit >= 0) ::close(limit);
  lines.push_back(std::string("raise_shmmax ") + (raised == 0 ? "ok" : errno_name(raised)));
  return lines;
}

void on_term(int) { ::_exit(0); }

}  // namespace

int main() {
  struct sigaction term {};
  term.sa_handler = on_term;
  ::sigaction(SIGTERM, &term, nullptr);

  const char* data_dir = std::getenv("VELMORA_DATA_DIR");
  if (data_dir == nullptr) return 2;
  const std::string data(data_dir);
  std::string lifetime;
  if (std::ifstream conf(data + "/lifetime.conf"); conf) conf >> lifetime;
  if (lifetime == "stubborn") ::signal(SIGTERM, SIG_IGN);
  if (lifetime == "tree") {
    if (!write_lines(data + "/lifetime.txt", grow_tree())) return 2;
  } else if (lifetime == "forkloop") {
    keep_forking(data);
  } else if (lifetime == "hoard") {
    if (!write_lines(data + "/hoard.txt", hoard())) return 2;
  }

  if (std::ifstream(data + "/probe.conf")) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    std::sort(environment.begin(), environment.end());
    char cwd[4096] = "";
    if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    if (!write_lines(data + "/probe-environment.txt", environment) ||
        !write_lines(data + "/probe-cwd.txt", {cwd}) ||
        !write_lines(data + "/probe.txt", probe(data, read_config(data + "/probe.conf")))) {
      return 2;
    }
  }

  std::vector<std::string> seen;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("VELMORA_") || entry.starts_with("AMBERLODE_")) seen.emplace_back(entry);
  }
  std::sort(seen.begin(), seen.end());
  if (!write_lines(data + "/environment.txt", seen)) return 2;

  if (lifetime == "exec") {
    fork_into(wait_forever);
    char sleep[] = "sleep";
    char forever[] = "infinity";
    char* argv[] = {sleep, forever, nullptr};
    ::execv("/bin/sleep", argv);
    return 2;
  }
  wait_forever();
}
