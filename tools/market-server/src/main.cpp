// market-server: a small market server for the hub's tests and demos. It serves the .vsp
// packages of one folder (by default the demo packages built beside it) and the catalogue made
// from them, over plain HTTP/1.1 on one address. Settings come from the command line (see
// usage below); with port 0 the system picks a free port. The first line on standard output is
// "market-server listening on <address>:<port>".
#include "http_server.h"
#include "package_store.h"

#include <platform/log.h>
#include <platform/signature.h>
#include <platform/tcp_probe.h>
#include <platform/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace market_server;

// Goes to standard output for --help, and to standard error after the error line when parse_args
// refuses the command line. parse_args matches the option names by hand, so a new option has to be
// added in both places.
constexpr const char* kUsage = R"(usage: market-server [options]
  --listen ADDR         address to listen on, "a.b.c.d:port" or "[v6]:port"
                        (default 127.0.0.1:8080; port 0 picks a free port)
  --listen-fd N         serve on the listening TCP socket open as descriptor N, bound by
                        whoever started this server; nothing is bound (--listen is ignored)
  --packages DIR        folder of .vsp packages (default: market-demo beside this program)
  --newest-only         list only the newest version of each service
  --signing-key FILE    sign every listed checksum with this Ed25519 private key (PEM, as
                        "openssl genpkey -algorithm ed25519" writes it); without it or
                        --signatures, or with --unsigned, the catalogue carries no signatures
  --signatures FILE     list the signatures this file holds (lines "<checksum> <base64>", as
                        --write-signatures makes them), without any key
  --write-signatures FILE  write the packages' signatures with --signing-key's key to FILE, then
                        end without serving
Faults, for tests:
  --unsigned            list no signatures, even with --signing-key
  --wrong-key           sign with a key made at start instead of --signing-key's
  --mislabel WHAT       list every package under another id or version (WHAT: id, version)
  --status "CODE TEXT"  answer every request with this status (e.g. "404 Not Found")
  --catalog-body FILE   send this file's bytes, read at each request, as the catalogue body
  --chunked             send bodies in the chunked transfer coding
  --catalog-only        --status and --chunked touch the catalogue only, not packages
  --stall-after N       send the head and N body bytes, then nothing until the client leaves
  --stall-package-after N  as --stall-after, for package answers only
  --pause-package MS    send half of each package, wait MS milliseconds, then the rest
  --endless             send a body that never ends
  --checksum MODE       real (default), wrong or missing checksums in the catalogue, or
                        tampered: packages served with a byte more, listed with that checksum
                        under the real one's signature
  --record FILE         append every raw request head to FILE
)";

// What the command line asked for, with the defaults for the rest. unsigned_catalog and wrong_key
// are flags of their own, applied by main after all arguments are read, so their place relative to
// --signing-key does not matter. faults.tampered is not set while parsing: main derives it from
// `checksums`, because that mode changes both the catalogue and the served packages.
struct Settings {
  std::string listen = "127.0.0.1:8080";
  std::optional<int> listen_fd;
  fs::path packages;
  bool newest_only = false;
  ChecksumMode checksums = ChecksumMode::Real;
  std::optional<fs::path> signing_key;
  std::optional<fs::path> signatures;
  std::optional<fs::path> write_signatures;
  bool unsigned_catalog = false;
  bool wrong_key = false;
  std::optional<fs::path> record;
  Faults faults;
};

// /proc/self/exe links to the running program, so the folder is found whatever the working
// directory is: /opt/demo/market-server gives /opt/demo/market-demo. If the link cannot be read,
// the current directory takes the place of the program's folder.
fs::path default_packages() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path() : self.parent_path()) / "market-demo";
}

// The settings, or an error text for standard error.
platform::Result<Settings, std::string> parse_args(int argc, char** argv) {
  Settings s;
  s.packages = default_packages();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Moves `i` on to the value, so the loop does not read it again as an option. The next
    // argument is taken whatever it looks like: "--listen --chunked" makes "--chunked" the
    // address. Gives nullopt when the option is the last argument.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    // `arg` still names the option after value() has run, since only `i` moves.
    auto missing = [&] { return platform::err(std::string(arg) + " needs a value"); };
    if (arg == "--newest-only") {
      s.newest_only = true;
    } else if (arg == "--chunked") {
      s.faults.chunked = true;
    } else if (arg == "--catalog-only") {
      s.faults.catalog_only = true;
    } else if (arg == "--endless") {
      s.faults.endless = true;
    } else if (arg == "--unsigned") {
      s.unsigned_catalog = true;
    } else if (arg == "--wrong-key") {
      s.wrong_key = true;
    } else if (arg == "--listen" || arg == "--packages" || arg == "--catalog-body" ||
               arg == "--record" || arg == "--status" || arg == "--stall-after" ||
               arg == "--checksum" || arg == "--signing-key" || arg == "--mislabel" ||
               arg == "--stall-package-after" || arg == "--pause-package" ||
               arg == "--signatures" || arg == "--write-signatures" || arg == "--listen-fd") {
      // The value is read once for every option named in the condition above, then the inner chain
      // picks the option. --checksum has no test of its own and is what remains at the end, so a
      // name added above but not in the chain would be handled as --checksum.
      auto v = value();
      if (!v) return missing();
      if (arg == "--listen") {
        s.listen = *v;
      } else if (arg == "--listen-fd") {
        char* end = nullptr;
        const long n = std::strtol(v->c_str(), &end, 10);
        // strtol stops at the first character it cannot use, so "7x" leaves `end` on the x. An
        // empty value leaves `end` on the terminator and needs its own test. A number too large
        // for a long comes back as the largest one and fails the upper limit. Descriptors 0 to 2
        // are the standard streams, and main prints its first line on one of them.
        if (v->empty() || *end != '\0' || n < 3 || n > 65535) {
          return platform::err("--listen-fd: expected a descriptor number above 2");
        }
        s.listen_fd = static_cast<int>(n);
      } else if (arg == "--packages") {
        s.packages = *v;
      } else if (arg == "--catalog-body") {
        s.faults.catalog_body = *v;
      } else if (arg == "--record") {
        s.record = *v;
      } else if (arg == "--status") {
        unsigned code = 0;
        std::size_t used = 0;
        // Takes three digits at most, so the code cannot pass 999: "404 Not Found" gives 4, 40,
        // then 404 and stops with `used` at 3.
        while (used < v->size() && used < 3 && (*v)[used] >= '0' && (*v)[used] <= '9') {
          code = code * 10 + static_cast<unsigned>((*v)[used++] - '0');
        }
        // "99" fails on the digit count, "099" on the lower limit, and "4040" because its fourth
        // character is not a space. "404" alone is accepted.
        if (used != 3 || code < 100 || (used < v->size() && (*v)[used] != ' ')) {
          return platform::err("--status: expected \"CODE TEXT\" with a 3-digit code");
        }
        s.faults.status = code;
        // Skips the space: for "404 Not Found" the text starts at index 4. A code alone gives an
        // empty reason.
        s.faults.reason = used < v->size() ? v->substr(used + 1) : "";
      } else if (arg == "--signing-key") {
        s.signing_key = *v;
      } else if (arg == "--signatures") {
        s.signatures = *v;
      } else if (arg == "--write-signatures") {
        s.write_signatures = *v;
      } else if (arg == "--mislabel") {
        if (*v != "id" && *v != "version")
          return platform::err("--mislabel: expected id or version");
        // Kept with the faults because the catalogue and the package lookup must use the same
        // value: find_listed takes off the suffix that catalog() put on.
        s.faults.mislabel = *v == "id" ? Mislabel::Id : Mislabel::Version;
      } else if (arg == "--stall-after" || arg == "--stall-package-after" ||
                 arg == "--pause-package") {
        char* end = nullptr;
        unsigned long long n = std::strtoull(v->c_str(), &end, 10);
        // The empty value is tested apart, since strtoull leaves `end` on the terminator for it,
        // just as after a full number.
        if (v->empty() || *end != '\0')
          return platform::err(std::string(arg) + ": expected a number");
        // For the two stall options the conditional below picks which optional is assigned. A
        // value of 0 is still a set value, different from an option that was not given.
        if (arg == "--pause-package") {
          s.faults.pause_package = std::chrono::milliseconds(n);
        } else {
          (arg == "--stall-after" ? s.faults.stall_after : s.faults.stall_package_after) =
              static_cast<std::size_t>(n);
        }
      } else if (*v == "real" || *v == "wrong" || *v == "missing" || *v == "tampered") {
        // The condition above let only these four words through, so the last arm can only mean
        // tampered.
        s.checksums = *v == "real"      ? ChecksumMode::Real
                      : *v == "wrong"   ? ChecksumMode::Wrong
                      : *v == "missing" ? ChecksumMode::Missing
                                        : ChecksumMode::Tampered;
      } else {
        return platform::err("--checksum: expected real, wrong, missing or tampered");
      }
    } else {
      return platform::err("unknown option " + std::string(arg));
    }
  }
  return s;
}

// Takes `fd`, a TCP socket that already listens, for `acceptor`; error: why it cannot serve.
platform::Result<void, std::string> adopt_listener(tcp::acceptor& acceptor, int fd) {
  // This first query also shows whether `fd` is an open socket at all: if not, the error text is
  // the system's own. A socket that is valid but not listening passes the call with `listening` at
  // 0 and is refused below.
  int listening = 0;
  socklen_t size = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) {
    return platform::err(std::string(std::strerror(errno)));
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  int type = 0;
  // getsockopt writes the result's length back into `size`, so it is set again before the next
  // query.
  size = sizeof type;
  // The order matters: `local` is looked at only once getsockname has filled it. Unix-domain
  // sockets can listen too, which is why the address family is tested and not just the listening
  // state.
  if (!listening || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      (local.ss_family != AF_INET && local.ss_family != AF_INET6) ||
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) {
    return platform::err(std::string("not a listening TCP socket"));
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  boost::system::error_code ec;
  // The protocol given here has to match the family the socket was made with. On success the
  // acceptor owns the descriptor and closes it; on failure it has not taken it.
  acceptor.assign(local.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) return platform::err(ec.message());
  return {};
}

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6())
    return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

// Ends with 2 when the command line is at fault, with 1 when a file, a key or a socket fails, and
// with 0 after --help, --write-signatures or a stop by signal.
int main(int argc, char** argv) {
  // Looked for before parsing, so help is printed even when other arguments are invalid.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  auto settings = parse_args(argc, argv);
  if (!settings) {
    std::fprintf(stderr, "market-server: %s\n%s", settings.error().c_str(), kUsage);
    return 2;
  }
  // Has to come before the packages are loaded, since load reports skipped files through the log.
  // The name in the filter is kLogTarget's.
  platform::log::init("market_server=info");

  // Filled in step by step here, then handed to serve as a pointer to const, so everything must be
  // set before serve is started.
  auto site = std::make_shared<Site>();
  auto store = PackageStore::load(settings->packages);
  if (!store) {
    std::fprintf(stderr, "market-server: cannot read packages: %s\n", store.error().c_str());
    return 1;
  }
  site->store = std::move(*store);
  std::optional<platform::ed25519::SigningKey> signer;
  if (settings->signing_key) {
    signer = platform::ed25519::SigningKey::read_pem(*settings->signing_key);
    if (!signer) {
      std::fprintf(stderr, "market-server: %s holds no Ed25519 private key\n",
                   settings->signing_key->c_str());
      return 1;
    }
  }
  // Handled before --wrong-key and --unsigned are applied, so neither affects the written file,
  // and before a socket is opened.
  if (settings->write_signatures) {
    if (!signer) {
      std::fprintf(stderr, "market-server: --write-signatures needs --signing-key\n");
      return 2;
    }
    std::vector<std::string> checksums;
    for (const Package& p : site->store.packages()) checksums.push_back(p.checksum);
    auto signed_all = sign_all(checksums, *signer);
    if (!signed_all) {
      std::fprintf(stderr, "market-server: %s\n", signed_all.error().c_str());
      return 1;
    }
    if (auto written = write_signatures(*settings->write_signatures, *signed_all); !written) {
      std::fprintf(stderr, "market-server: %s\n", written.error().c_str());
      return 1;
    }
    return 0;
  }
  std::optional<Signatures> premade;
  if (settings->signatures) {
    auto read = read_signatures(*settings->signatures);
    if (!read) {
      std::fprintf(stderr, "market-server: %s\n", read.error().c_str());
      return 1;
    }
    premade = std::move(*read);
  }
  // Order decides here: --wrong-key replaces the signer, or makes one if no key was given, and
  // --unsigned then clears both sources, so it wins over all the signing options.
  if (settings->wrong_key) signer = platform::ed25519::SigningKey::generate();
  if (settings->unsigned_catalog) {
    signer.reset();
    premade.reset();
  }
  site->faults = settings->faults;
  // Must follow the assignment above, which replaces all the faults at once.
  site->faults.tampered = settings->checksums == ChecksumMode::Tampered;
  // The catalogue is turned into text once, so its generation time is that of the start. The
  // signer and the signature list are only lent for this call. When both are present, catalog()
  // uses the signer.
  site->catalog = catalog_answer(site->store.catalog(
      settings->newest_only, settings->checksums, settings->faults.mislabel,
      signer ? &*signer : nullptr, premade ? &*premade : nullptr, platform::now_rfc3339()));
  site->record = settings->record;

  // Declared before the acceptor and the signal set, which use it, so that it is destroyed after
  // them.
  asio::io_context io;
  tcp::acceptor acceptor(io);
  if (settings->listen_fd) {
    // The socket was bound by the program that started this one, which keeps the address ours
    // from before anything else could learn it: it is served as it is, never bound again.
    auto assigned = adopt_listener(acceptor, *settings->listen_fd);
    if (!assigned) {
      std::fprintf(stderr, "market-server: --listen-fd %d: %s\n", *settings->listen_fd,
                   assigned.error().c_str());
      return 1;
    }
  } else {
    auto address = platform::net::parse_socket_address(settings->listen);
    if (!address) {
      std::fprintf(stderr, "market-server: invalid listen address %s\n", settings->listen.c_str());
      return 2;
    }
    tcp::endpoint endpoint;
    // The parsed address is a raw socket address, copied as it is into the endpoint.
    // endpoint.protocol() reads the family from these bytes, so the copy comes before the acceptor
    // is opened.
    std::memcpy(endpoint.data(), &address->storage, address->length);
    endpoint.resize(address->length);

    boost::system::error_code ec;
    // Each step runs only if the one before succeeded, so `ec` keeps the first error for the
    // message below. Address reuse must be set before bind to have an effect; it lets a restarted
    // server take its port again while old connections linger.
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::fprintf(stderr, "market-server: cannot listen on %s: %s\n", settings->listen.c_str(),
                   ec.message().c_str());
      return 1;
    }
  }
  // Asks the socket for its address instead of repeating the setting, so port 0 shows up as the
  // port the system picked. The socket already listens, so a program that waits for this line can
  // connect at once.
  std::printf("market-server listening on %s\n", endpoint_text(acceptor.local_endpoint()).c_str());
  // Output to a pipe is buffered in blocks; without the flush a waiting reader would not see the
  // line while the server runs.
  std::fflush(stdout);
  platform::log::info(kLogTarget, "{} package(s) from {}", site->store.packages().size(),
                      platform::log::escape_control(settings->packages.string()));

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Closing the acceptor ends only the accepting. Stopping the context makes run() return even
  // while an endless or stalled answer is still open.
  signals.async_wait([&](const boost::system::error_code&, int) {
    acceptor.close();
    io.stop();
  });
  // serve holds the acceptor by reference, so it has to live in main until run() returns. The task
  // makes no progress before run() is called.
  asio::co_spawn(io, serve(acceptor, std::move(site)), asio::detached);
  io.run();
  return 0;
}
