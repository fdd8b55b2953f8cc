// What a move job reads back: a saved job file from the moves folder (whatever a crash or
// another program left there), and the lines a target writes during the hand-over.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "fuzz_input.h"
#include "moves/movejob.h"
#include "plat/fs.h"
#include "plat/proc.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A record that loads says the same once written and loaded again, and only names a job by
// a valid id and one of the four phases.
void record(std::string_view bytes) {
  auto r = vxm::xdMoveRec::parse(bytes);
  if (!r) return;
  check(vxm::validMoveID(r->job));
  check(r->phase == "stop" || r->phase == "send" || r->phase == "went" || r->phase == "done");
  std::string once = base::jsonEncode(r->json());
  auto back = vxm::xdMoveRec::parse(once);
  check(back.has_value() && base::jsonEncode(back->json()) == once);
}

// The bytes as a job's file in a scratch moves folder, under its own name and another: what the
// scan keeps is named by its own job, and it never touches anything beside the folder.
void folder(std::string_view bytes) {
  namespace fs = std::filesystem;
  static const std::string room = plat::tempDir() + "/move-job-fuzz-" + std::to_string(plat::currentPid());
  std::error_code ec;
  fs::remove_all(room, ec);
  fs::create_directories(room + "/moves");
  fs::create_directories(room + "/beside");
  std::string job = "0123456789abcdef0123456789abcdef";
  for (const std::string& name : {job + ".json", std::string("other.json")})
    std::ofstream(room + "/moves/" + name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  for (const auto& kept : vxm::xdMoveScan(room + "/moves", 1'000'000)) {
    check(kept.path == room + "/moves/" + kept.rec.job + ".json");
    check(fs::exists(kept.path));
  }
  check(!fs::exists(room + "/moves/other.json"));
  check(fs::is_empty(room + "/beside"));
  fs::remove_all(room, ec);
}

// Lines read one after another until the stream ends or a line is refused; none is longer
// than the limit.
void lines(const uint8_t* data, size_t size) {
  fuzzin::pieceReader in(fuzzin::pieces(data, size));
  for (int i = 0; i < 64; i++) {
    auto h = vxm::xdHandRead(in);
    if (!h) return;
    check(h->result.is_null() || h->result.is_object());
    check(h->progress || (h->step.empty() && h->text.empty()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 1: record(fuzzin::text(data + 1, size - 1)); break;
    case 2: folder(fuzzin::text(data + 1, size - 1)); break;
    default: lines(data + 1, size - 1); break;
  }
  return 0;
}
