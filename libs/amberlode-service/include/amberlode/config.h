// ServerConfig: the service's settings, read once from the environment at start-up, plus the
// log filter choice. Pure functions over the process environment; call from the main thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace amberlode {

inline constexpr std::string_view kDefaultDataDir = "./data/amberlode";
inline constexpr std::string_view kDefaultListenAddr = "127.0.0.1:50051";
inline constexpr std::string_view kDefaultLogFilter = "amberlode_service=info";

struct ServerConfig {
  std::filesystem::path data_dir;
  std::string listen_addr;

  // AMBERLODE_DATA_DIR and AMBERLODE_LISTEN_ADDR; a value that is unset or not valid UTF-8 gives
  // the default, an empty value is used as it is.
  static ServerConfig from_env();
};

// The filter from AMBERLODE_LOG when it is valid UTF-8 and every directive reads as `level` or
// `target=level`; otherwise the default.
std::string log_filter_from_env();
bool is_valid_filter(std::string_view directives);

// The debug form of a path: quoted, with backslashes and double quotes escaped, and control
// characters written as \n, \t, \u{1b} and so on.
std::string path_debug_text(const std::filesystem::path& path);

}  // namespace amberlode
