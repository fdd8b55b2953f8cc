// The media tests' sound server: a PulseAudio of the test's own with a null sink.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "harness/process.h"
#include "harness/test_env.h"
#include "harness/wait.h"

namespace mediatest {

using namespace std::chrono_literals;

// A sound server of the test's own: a null sink as the default output, on a socket in the
// test's folder.
struct SoundServer {
  std::unique_ptr<vxmtest::TestEnv> env;
  std::unique_ptr<vxmtest::Child> server;
  std::string socket;

  bool start() {
    auto e = vxmtest::TestEnv::create();
    if (!e) return false;
    env = std::move(*e);
    socket = env->root() + "/pulse.sock";
    env->set("PULSE_RUNTIME_PATH", env->root() + "/pulse");
    auto s = env->start("pulseaudio", {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-L",
                                       "module-native-protocol-unix auth-anonymous=1 socket=" + socket, "-L",
                                       "module-null-sink sink_name=quiet", "--log-target=stderr"});
    if (!s) return false;
    server = std::move(*s);
    return vxmtest::waitCondition([&] { return pactl({"info"}).find("quiet") != std::string::npos; }, 60s);
  }
  std::string pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-s", "unix:" + socket});
    return env->run("pactl", args, {}, 20s).out;
  }
};

}  // namespace mediatest
