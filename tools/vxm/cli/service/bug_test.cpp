// The console report's body, answers, draft ids and image types.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ask.h"
#include "base/codec.h"
#include "base/io.h"
#include "base/json.h"
#include "bug.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "service/service.h"
#include "sidebar.h"
#include "svc.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;

TEST(BugReports, ConsoleBodiesAndAnswers) {
  auto c = newClientWith(std::make_shared<base::StringReader>(""), std::make_shared<base::BufferWriter>(),
                         std::make_shared<base::BufferWriter>());
  // Wraps a report the way bugBody expects it, as base64 of JSON text. A refusal is recorded and
  // yields a null value, so the lambda never reads a missing result.
  auto body = [&](const json& report, const std::string& box) {
    auto b = bugBody(*c, base::encodeBase64(report.dump()), box);
    EXPECT_TRUE(b) << (b ? "" : b.error().text());
    return b ? json::parse(*b) : json();
  };
  // No box at all, an empty one and one that is not a string are each replaced by the box
  // argument, or by "local" when that is empty too.
  for (const json& boxValue : {json(nullptr), json(""), json(5)}) {
    json r = {{"message", "m"}, {"system", {{"os", "other"}}}};
    if (!boxValue.is_null()) r["box"] = boxValue;
    json b = body(r, "mybox");
    EXPECT_EQ(b["box"], "mybox");
    EXPECT_EQ(b["v"], 1);
    EXPECT_FALSE(b["system"].contains("filed_by"));
    EXPECT_EQ(b["system"]["cpu"], "");
    EXPECT_EQ(body(r, "")["box"], "local");
  }
  EXPECT_EQ(body({{"box", "kept"}}, "x")["box"], "kept");
  // A buffer over the cut keeps its last 2 MiB, from a character's start.
  std::string big(3u << 20, 'a');
  EXPECT_EQ(body({{"buffer", big}}, "")["buffer"].get<std::string>().size(), 2u << 20);
  std::string utf = std::string(1u << 20, 'a') + std::string((2u << 20) / 2 + 1, 'x');
  // The text is 2 MiB + 1 bytes long, so this position is 0 and the two-byte character fills bytes
  // 0 and 1. A cut to 2 MiB would begin at byte 1, inside that character, so it moves on to byte 2
  // and leaves 2 MiB - 1 bytes.
  utf.replace(utf.size() - (2u << 20) - 1, 2, "\xc3\xa9");
  std::string cut = body({{"buffer", utf}}, "")["buffer"];
  EXPECT_EQ(cut.size(), (2u << 20) - 1);
  EXPECT_NE(static_cast<unsigned char>(cut[0]) & 0xC0, 0x80);
  // Still too large after the buffer is cut to 512 bytes: posted as it is.
  json huge = {{"other", std::string(5u << 20, 'z')}, {"buffer", big}};
  // The 5 MiB field alone is over the 4 MiB limit, so the cut halves from 2 MiB until it falls
  // below 1024.
  EXPECT_EQ(body(huge, "")["buffer"].get<std::string>().size(), 512u);
  // One input for each refusal: not base64, not JSON, and JSON that is not an object.
  for (const std::string& bad : {std::string("!!"), base::encodeBase64("nope"), base::encodeBase64("null")})
    EXPECT_FALSE(bugBody(*c, bad, "")) << bad;
  EXPECT_EQ(answerValue("a;b\x1b\x7f\n"), "a b   ");
  EXPECT_EQ(bugDraftDefault("bug", " Save ", ""), bugDraftDefault("bug", "Save", " "));
  EXPECT_NE(bugDraftDefault("bug", "Save", ""), bugDraftDefault("feature", "Save", ""));
  EXPECT_EQ(bugDraftDefault("bug", "x", "").size(), 23u);
  EXPECT_EQ(sniffImage("GIF89a..."), "image/gif");
  EXPECT_EQ(sniffImage("\x89PNG\r\n\x1a\n"), "image/png");
}

}  // namespace
}  // namespace vxm
