// A loopback server for fuzz targets whose parser reads from a socket: every connection gets
// the current input as its whole answer, written once the request head has arrived, and is
// then closed.
#pragma once

#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "plat/fd.h"
#include "plat/net.h"

namespace fuzzin {

class answerServer {
 public:
  answerServer() {
    listen_ = plat::tcpListen("127.0.0.1", 0).value_or(plat::Fd());
    port_ = plat::localPort(listen_.get());
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(std::string bytes) {
    std::lock_guard lk(mu_);
    answer_ = std::move(bytes);
  }

 private:
  void run(std::stop_token st) {
    while (!st.stop_requested()) {
      if (plat::waitIO(listen_.get(), false, -1, 50) != plat::Wake::ready) continue;
      plat::Fd c = plat::tcpAccept(listen_.get()).value_or(plat::Fd());
      if (!c.valid()) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        if (plat::waitIO(c.get(), false, -1, 2000) != plat::Wake::ready) break;
        auto r = plat::recvSome(c.get(), buf, sizeof buf);
        if (r.err || r.n <= 0) break;
        head.append(buf, static_cast<size_t>(r.n));
      }
      std::string a;
      {
        std::lock_guard lk(mu_);
        a = answer_;
      }
      (void)plat::writeAll(c.get(), a);
      plat::shutdownBoth(c.get());
    }
  }

  plat::Fd listen_;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
  std::jthread thread_;
};

}  // namespace fuzzin
