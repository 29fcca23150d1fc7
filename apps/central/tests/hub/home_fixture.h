// Support for the home view's and the chat panel's tests: a root that provides the run's context
// and a home environment (a local time the test sets, a chat client of a test endpoint), and
// packages of companion services with their own names. One test thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "hub_fixture.h"
#include "services/home/home_environment.h"

namespace central::test {

using services::home::HomeEnvironment;
using services::home::LocalTime;

// A local wall-clock time on a fixed day.
inline LocalTime local_at(int hour, int minute) {
  using namespace std::chrono;
  return local_days{year{2026} / March / 2} + hours{hour} + minutes{minute};
}

// An origin on loopback where nothing answers (port 1 is never ours): every exchange fails at
// once without leaving the machine.
inline constexpr std::string_view kRefusingOrigin = "https://127.0.0.1:1";

// The local time the salon and the chat see, changed by the test between renders.
class TestLocalClock {
 public:
  explicit TestLocalClock(LocalTime start) : now_(std::make_shared<LocalTime>(start)) {}
  void set(LocalTime t) const { *now_ = t; }
  std::function<LocalTime()> source() const {
    return [now = now_] { return *now; };
  }

 private:
  std::shared_ptr<LocalTime> now_;
};

inline HomeEnvironment home_environment(const TestLocalClock& clock, std::string origin,
                                        std::string ca_file = {}) {
  return HomeEnvironment{clock.source(), [origin, ca_file] { return LlmClient(origin, ca_file); }};
}

struct WithHomeProps {
  HomeEnvironment env;
  std::function<ui::Element()> child;
  bool operator==(const WithHomeProps&) const { return true; }  // made once per test
};

inline ui::Element WithHome(ui::Scope& cx, const WithHomeProps& props) {
  cx.provide_context(props.env);
  return props.child();
}

// `child()` below the run's context and `env`, as App would place it.
inline ui::Element home_hosted(const AppContext& context, HomeEnvironment env,
                               std::function<ui::Element()> child) {
  return hosted(context, [env = std::move(env), child = std::move(child)] {
    return ui::component(WithHome, WithHomeProps{env, child});
  });
}

// A package holding only the manifest of the companion service `id` named `name` (the installer
// needs no binary; nothing here starts it).
inline std::string companion_package(const std::string& id, const std::string& name,
                                     const std::string& source = "officiel") {
  ZipWriter zip;
  zip.add("service.manifest.json",
          "{\"id\": \"" + id + "\", \"name\": \"" + name +
              "\", \"description\": \"d\", \"icon\": \"I\", \"version\": \"1.0.0\", "
              "\"service_type\": \"interne_ulv\", \"source\": \"" +
              source + "\", \"developer\": \"Velmora\", \"min_central_version\": \"0.1.0\"}");
  return zip.finish();
}

}  // namespace central::test
