/*
 * Runs the board-flash guard against real files in a temporary folder, with small functions
 * standing in for the board. Backups enter the list the way they do in use, through a finished
 * command and its output, and the guard is then asked about writes from the same or another
 * folder. Tables cover which reads count as whole-chip backups and which commands count as writes.
 * The list on disk is shared between the steps of one test, so their order matters.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "hxcmd.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

// Gives each test its own root with a project folder. The state folder is only named here, so
// recording the first backup also has to create it.
class HxFlash : public ::testing::Test {
 protected:
  void SetUp() override {
    root = plat::makeTempDir(plat::tempDir() + "/hxflash-").value_or("");
    ASSERT_FALSE(root.empty());
    state = root + "/state";
    folder = root + "/proj";
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(root); }
  void file(const std::string& name, size_t size) {
    ASSERT_FALSE(base::writeFileAtomic(folder + "/" + name, std::string(size, 'x')));
  }
  // Plays the end of a command: hands its text and output to the recorder, with root as the home
  // folder.
  void note(const std::string& cmd, const std::string& output, bool ok = true) {
    hxNoteBackup(state, folder, cmd, {{"ok", ok}, {"output", output}}, std::chrono::system_clock::now(), root);
  }
  std::string root, state, folder;
};

// The two ALL cases sit on either side of 1048576 bytes, and c.bin is one byte short of the
// 0x400000 asked for. A read from 0x1000 and a failed read do not count either, while a leading
// VXM_NO_BACKUP does no harm.
TEST_F(HxFlash, WholeChipReadsAreRecordedOnlyWhenTheyCoverTheChip) {
  struct tc {
    const char* cmd;
    const char* file;
    size_t size;
    bool ok;
    bool recorded;
  };
  const tc cases[] = {
      {"esptool --port /dev/ttyUSB0 read-flash 0 ALL all.bin", "all.bin", 1048575, true, false},
      {"esptool --port /dev/ttyUSB0 read-flash 0 ALL all.bin", "all.bin", 1048576, true, true},
      {"esptool.py -p X read_flash 0x0 0x400000 b.bin", "b.bin", 4194304, true, true},
      {"esptool -p X read-flash 0 0x400000 c.bin", "c.bin", 4194303, true, false},
      {"esptool -p X read-flash 0x1000 0x1000 d.bin", "d.bin", 4096, true, false},
      {"VXM_NO_BACKUP=yes esptool -p X read-flash 0 4096 e.bin", "e.bin", 4096, true, true},
      {"esptool -p X read-flash 0 4096 f.bin", "f.bin", 4096, false, false},
  };
  size_t want = 0;
  for (const auto& c : cases) {
    file(c.file, c.size);
    note(c.cmd, "Chip is ESP32\nMAC: AA:bb:cc:00:11:22\n", c.ok);
    // A true adds one, so the list must grow exactly at the cases marked as recorded.
    want += c.recorded;
    EXPECT_EQ(hxBackupsLoad(state).size(), want) << c.cmd;
  }
  auto list = hxBackupsLoad(state);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].MAC, "aa:bb:cc:00:11:22");
  EXPECT_EQ(list[0].Dir, hxCleanDir(folder));
  EXPECT_EQ(list[0].Esptool, "esptool");
  // The first record comes from the second case, since the first was one byte too small.
  EXPECT_EQ(list[0].Size, 1048576);
  EXPECT_FALSE(list[0].At.empty());
}

TEST_F(HxFlash, WritesNeedABackupOfThatBoardInThisFolder) {
  std::string port, asked;
  // A board that answers only on the port set in the variable, which is empty at first, so nothing
  // answers until it is set below. The call is kept in asked.
  auto reader = [&](const std::string& esptool, const std::string& p) {
    asked = esptool + " " + p;
    return port == p ? std::string("aa:bb:cc:00:11:22") : std::string();
  };
  const std::string write = "esptool --port /dev/ttyUSB0 write-flash 0 app.bin";
  EXPECT_TRUE(hxFlashGuard(state, folder, write, reader)
                  .starts_with("not run: this command writes the board's flash, "
                               "and there is no whole-chip backup"));
  // Only the value yes waives the backup, and a command that does not write needs none.
  EXPECT_EQ(hxFlashGuard(state, folder, "VXM_NO_BACKUP=yes " + write, reader), "");
  EXPECT_NE(hxFlashGuard(state, folder, "VXM_NO_BACKUP=no " + write, reader), "");
  EXPECT_EQ(hxFlashGuard(state, folder, "esptool --port X chip-id", reader), "");

  file("whole.bin", 4096);
  note("esptool --port /dev/ttyUSB0 read-flash 0 4096 whole.bin", "MAC: aa:bb:cc:00:11:22");
  // From here a backup exists, so the refusals move on to the next checks: first no port, then a
  // board that does not answer.
  EXPECT_TRUE(hxFlashGuard(state, folder, "pio run -t upload", reader).find("names no port") != std::string::npos);
  EXPECT_TRUE(hxFlashGuard(state, folder, write, reader)
                  .starts_with("not run: could not read the chip id of the "
                               "board on /dev/ttyUSB0"));
  port = "/dev/ttyUSB0";
  EXPECT_EQ(hxFlashGuard(state, folder, write, reader), "");
  // The esptool name comes from the backup's record, not from the command being checked.
  EXPECT_EQ(asked, "esptool /dev/ttyUSB0");
  EXPECT_EQ(hxFlashGuard(state, folder, "arduino-cli upload -p /dev/ttyUSB0 x", reader), "");

  // Another board on the port, and the same backup seen from another folder.
  auto other = [](const std::string&, const std::string&) { return std::string("11:11:11:11:11:11"); };
  EXPECT_TRUE(hxFlashGuard(state, folder, write, other)
                  .starts_with("not run: the backup in this folder is of another "
                               "chip (aa:bb:cc:00:11:22); the board on "
                               "/dev/ttyUSB0 is 11:11:11:11:11:11."));
  // The folder must be the same one: a backup made in proj does not count for its parent.
  EXPECT_NE(hxFlashGuard(state, root, write, reader), "");
  // A backup whose file changed size no longer counts.
  file("whole.bin", 10);
  EXPECT_TRUE(hxFlashGuard(state, folder, write, reader).find("no whole-chip backup") != std::string::npos);
}

// 201 backups numbered 00 to c8 go in. The first, 00, falls out, so the list runs from 01 to c8,
// which is 200 in hex.
TEST_F(HxFlash, TheNewestTwoHundredBackupsAreKept) {
  file("b.bin", 16);
  for (int i = 0; i < 201; i++)
    note("esptool -p X read-flash 0 16 b.bin", "MAC: 00:00:00:00:00:" + fmt::format("{:02x}", i % 256));
  auto list = hxBackupsLoad(state);
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front().MAC, "00:00:00:00:00:01");
  EXPECT_EQ(list.back().MAC, "00:00:00:00:00:c8");
}

TEST(HxFlashWrite, WritesAndPorts) {
  struct tc {
    const char* cmd;
    bool writes;
    const char* port;
  };
  // Covers a quoted port with a space, both spellings of the erase commands, options joined with
  // "=", a write that names no port, and two commands that write nothing as far as the patterns
  // go.
  const tc cases[] = {
      {"esptool.py --port \"/dev/tty USB\" erase_flash", true, "/dev/tty USB"},
      {"esptool erase-region 0 4096", true, ""},
      {"platformio run --target=uploadfs --upload-port=/dev/x", true, "/dev/x"},
      {"arduino-cli compile x", false, ""},
      {"dfu-util -D x.bin", false, ""},
  };
  for (const auto& c : cases) {
    auto [w, p] = hxFlashWrite(c.cmd);
    EXPECT_EQ(w, c.writes) << c.cmd;
    EXPECT_EQ(p, c.port) << c.cmd;
  }
}

}  // namespace
}  // namespace vxm
