// Form bodies read back as they were written, whatever the names and data hold.
#include "base/form.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Form, PartsReadBackWhateverTheyHold) {
  std::string binary;
  for (int i = 0; i < 256; i++) binary += static_cast<char>(i);
  std::vector<FormPart> parts = {
      formField("text", "two\r\nlines\r\n--not-a-boundary\r\n"),
      formField("empty", ""),
      formField("quo\"te\r\nX-Evil: 1", "v"),
      formFile("file", "photo \"1\".jpg", "image/jpeg", binary),
      formFile("file", "a.txt", "", "hi"),
      formFile("file", "b.txt", "text/plain\r\nX-Evil: 1", "b"),
  };
  auto sent = formBody(parts);
  for (const auto& p : parts) EXPECT_TRUE(p.data.empty()) << "the data are moved into the body";
  ASSERT_TRUE(sent.contentType.starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(sent.body.find("\r\nX-Evil"), std::string::npos) << "no value makes a header";
  auto got = formParse(sent.contentType, sent.body);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 6u);
  EXPECT_EQ((*got)[0].name, "text");
  EXPECT_EQ((*got)[0].data, "two\r\nlines\r\n--not-a-boundary\r\n");
  EXPECT_FALSE((*got)[0].isFile);
  EXPECT_EQ((*got)[1].data, "");
  EXPECT_EQ((*got)[2].name, "quo\"te\r\nX-Evil: 1");
  EXPECT_TRUE((*got)[3].isFile);
  EXPECT_EQ((*got)[3].filename, "photo \"1\".jpg");
  EXPECT_EQ((*got)[3].contentType, "image/jpeg");
  EXPECT_EQ((*got)[3].data, binary);
  EXPECT_EQ((*got)[4].contentType, "application/octet-stream");
  EXPECT_EQ((*got)[5].contentType, "text/plain");
}

TEST(Form, BoundaryNeverOccursInTheData) {
  // Data made of would-be boundaries of every random draw cannot be foreseen; the check is that
  // the chosen one is absent from data that hold the prefix many times.
  std::string data;
  for (int i = 0; i < 1000; i++) data += "--vxmform\r\n";
  std::vector<FormPart> parts = {formField("a", data)};
  auto sent = formBody(parts);
  std::string boundary = sent.contentType.substr(sent.contentType.find('=') + 1);
  EXPECT_EQ(data.find(boundary), std::string::npos);
  auto got = formParse(sent.contentType, sent.body);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].data, data);
}

// Files sent as pieces where they lie make the body the parts would: read back the same, the
// pieces' sizes adding up to what is sent, a file of no bytes and a form of none included.
TEST(Form, PiecesMakeTheSameBody) {
  std::string big(300000, 'x');
  big += "\r\n--vxmform\r\n";
  const std::vector<FormFileRef> files = {
      {"file", "a/b.bin", "application/octet-stream", big},
      {"file", "empty.txt", "", ""},
      {"file", "q\"x\r\n.html", "text/html\r\nX-Evil: 1", "<p>"},
  };
  const FormPieces sent(files);
  std::string body;
  for (auto p : sent.pieces()) body += p;
  EXPECT_EQ(body.size(), sent.size());
  EXPECT_EQ(body.find("\r\nX-Evil"), std::string::npos);
  auto got = formParse(sent.contentType(), body);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].data, big);
  EXPECT_EQ((*got)[0].filename, "a/b.bin");
  EXPECT_EQ((*got)[1].data, "");
  EXPECT_EQ((*got)[1].contentType, "application/octet-stream");
  EXPECT_EQ((*got)[2].filename, "q\"x\r\n.html");
  EXPECT_EQ((*got)[2].contentType, "text/html");

  // The same parts through formBody, with that boundary put in place of its own, are the same bytes.
  std::vector<FormPart> owned;
  for (const auto& f : files)
    owned.push_back(
        formFile(std::string(f.name), std::string(f.filename), std::string(f.contentType), std::string(f.data)));
  FormBody whole = formBody(owned);
  const auto boundaryOf = [](const std::string& type) { return type.substr(type.find('=') + 1); };
  const std::string mine = boundaryOf(whole.contentType), theirs = boundaryOf(sent.contentType());
  for (size_t at = whole.body.find(mine); at != std::string::npos; at = whole.body.find(mine, at + theirs.size()))
    whole.body.replace(at, mine.size(), theirs);
  EXPECT_EQ(whole.body, body);

  const FormPieces none(std::span<const FormFileRef>{});
  ASSERT_EQ(none.pieces().size(), 1u);
  EXPECT_EQ(std::string(none.pieces()[0]), "--" + boundaryOf(none.contentType()) + "--\r\n");
}

TEST(Form, BadBodiesAreRefused) {
  struct Case {
    std::string type, body;
  } cases[] = {
      {"application/json", "{}"},
      {"multipart/form-data", "--x\r\n\r\n\r\n--x--"},
      {"multipart/form-data; boundary=x", "no boundary here"},
      {"multipart/form-data; boundary=x", "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nnever closed"},
      {"multipart/form-data; boundary=x", "--x\r\nContent-Disposition: form-data; name=\"a\""},
  };
  for (const auto& c : cases) EXPECT_FALSE(formParse(c.type, c.body)) << c.body;
  auto ok = formParse("Multipart/Form-Data; boundary=\"x\"",
                      "--x\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--x\r\n\r\n2\r\n--x--\r\n");
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].name, "a");
  EXPECT_EQ((*ok)[1].data, "2");
  EXPECT_FALSE(formParse("multipart/form-data; boundary=x", "--x\r\n\r\n1\r\n--x\r\n\r\n2\r\n--x--", 1))
      << "past the part limit";
}

}  // namespace
}  // namespace base
