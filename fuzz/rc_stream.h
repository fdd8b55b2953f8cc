// A relay stream over the fuzz input for the channel's fuzz targets: reads hand the input out
// in pieces, writes go nowhere.
#pragma once

#include <memory>

#include "box/bufread.h"
#include "box/netconn.h"
#include "fuzz_input.h"
#include "remote/channel.h"

namespace fuzzin {

class inputConn final : public vxm::netConn {
 public:
  explicit inputConn(pieces p) : p_(p) {}
  base::Result<size_t> read(std::span<char> buf, const base::Context*) override { return p_.next(buf); }
  base::Error write(std::string_view) override { return {}; }
  void close() override {}
  void setDeadline(std::optional<base::Clock::time_point>) override {}

 private:
  pieces p_;
};

inline vxm::rcStreamPtr inputStream(pieces p) {
  std::shared_ptr<vxm::netConn> nc = std::make_shared<inputConn>(p);
  auto br = std::make_unique<vxm::bufReader>([nc](std::span<char> b) { return nc->read(b, nullptr); }, 4096);
  return std::make_shared<vxm::rcStream>(nc, std::move(br));
}

}  // namespace fuzzin
