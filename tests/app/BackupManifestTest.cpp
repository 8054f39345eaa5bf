// The manifest of a backup folder: a folder whose manifest is whole and whose files all match it
// is accepted; anything short of that (no manifest, a manifest cut short or edited, a file
// changed, shortened or missing, a path leading outside the folder) is refused with the reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "app/BackupManifest.h"
#include "support/TempDir.h"

using namespace tallimo::app;
using namespace tallimo::test;

namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A small finished backup folder.
void MakeBackup(const std::string& folder) {
  // Only home, dataFolder and the files are checked after reading back; the other header values
  // just fill the manifest.
  TManifest m;
  m.created = "2026-12-16 02:30:05";
  m.version = "14.08.01 0070";
  m.home = "/var/lib/tallimo";
  m.systemDir = "/var/lib/tallimo";
  m.dataFolder = "/var/lib/tallimo/data/";
  m.database = "embedded";
  for (const auto& [path, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"home/POS.fdb", std::string(5000, 'd')}, {"data/CLUB.DBF", "club"}, {"data/A B.TXT", ""}}) {
    fs::create_directories(fs::path(folder + "/" + path).parent_path());
    std::ofstream(folder + "/" + path, std::ios::binary) << bytes;
    TManifestFile f;
    f.path = path;
    std::string why;
    // HashFile fills the entry's size and checksum from the file just written, and puts the reason
    // in why when it fails.
    EXPECT_TRUE(HashFile(folder + "/" + path, f.size, f.sha256, why)) << why;
    m.files.push_back(f);
  }
  // Written last, after every listed file exists, so that the folder matches its manifest.
  std::ofstream(folder + "/" + kManifestName, std::ios::binary) << m.Encode();
}

TEST(BackupManifest, AWholeBackupIsAcceptedAndReadBack) {
  TTempDir dir;
  MakeBackup(dir.Path());
  TManifest m;
  ASSERT_EQ(VerifyBackupFolder(dir.Path(), &m), "");
  EXPECT_EQ(m.home, "/var/lib/tallimo");
  EXPECT_EQ(m.dataFolder, "/var/lib/tallimo/data/");
  ASSERT_EQ(m.files.size(), 3u);
  // Files keep the order MakeBackup wrote them in, so index 2 is the third file.
  EXPECT_EQ(m.files[2].path, "data/A B.TXT");
  EXPECT_EQ(m.files[0].size, 5000u);
  // MakeBackup sets no mode, so this is the mode the manifest gives a file after the round trip.
  EXPECT_EQ(m.files[0].mode, 0600u);
  EXPECT_EQ(m.files[2].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(BackupManifest, AnythingShortOfAWholeBackupIsRefused) {
  struct TCase {
    const char* what;
    std::function<void(const std::string& folder)> spoil;
    std::string why;  // the start of the reason
  };
  // Turns a text edit into a spoil step: reads the manifest, edits it and writes it back over the
  // old one.
  const auto editManifest = [](const std::function<std::string(std::string)>& edit) {
    return [edit](const std::string& folder) {
      const std::string path = folder + "/" + kManifestName;
      const std::string text = edit(Slurp(path));
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    };
  };
  // Cuts the body at its last "End " line and appends a new end line with the body's SHA-256, so
  // the checksum matches and the reader goes on to the edited line itself.
  const auto reseal = [](std::string body) {  // a manifest edited and given a matching end line
    body = body.substr(0, body.rfind("End "));
    TSha256 sum;
    sum.Update(body.data(), body.size());
    return body + "End " + sum.HexDigest() + "\n";
  };
  const TCase cases[] = {
      {"no manifest", [](const std::string& f) { fs::remove(f + "/" + kManifestName); }, "there is no manifest"},
      {"manifest cut short", editManifest([](std::string t) { return t.substr(0, t.size() / 2); }),
       "the manifest has no end line"},
      {"manifest edited", editManifest([](std::string t) { return t.replace(t.find("5000"), 4, "5001"); }),
       "the manifest's checksum does not match"},
      {"file changed", [](const std::string& f) {
         // Overwrites "club" with "CLUB", keeping the size at 4 bytes, so only the checksum can
         // tell the change.
         std::fstream(f + "/data/CLUB.DBF", std::ios::in | std::ios::out | std::ios::binary) << "CLUB";
       }, "data/CLUB.DBF does not match its checksum"},
      {"file shortened", [](const std::string& f) { fs::resize_file(f + "/home/POS.fdb", 4096); },
       "home/POS.fdb has 4096 bytes, not 5000"},
      {"file missing", [](const std::string& f) { fs::remove(f + "/data/CLUB.DBF"); }, "cannot read"},
      {"path outside", editManifest([&](std::string t) { return reseal(t.replace(t.find("data/CLUB.DBF"), 13, "data/../../etc/x")); }),
       "the manifest has a bad file line"},
      {"path elsewhere", editManifest([&](std::string t) { return reseal(t.replace(t.find("data/CLUB.DBF"), 13, "/etc/passwd")); }),
       "the manifest has a bad file line"},
      {"not ours", editManifest([&](std::string t) { return reseal(t.replace(0, 14, "Other backup 1")); }),
       "the manifest is not that of a backup"},
  };
  // Each case gets a fresh folder, so no case sees another's damage.
  for (const TCase& c : cases) {
    TTempDir dir;
    MakeBackup(dir.Path());
    c.spoil(dir.Path());
    const std::string why = VerifyBackupFolder(dir.Path());
    // A case passes when the reason contains the expected text; a mismatch prints the case and the
    // reason.
    EXPECT_EQ(why.rfind(c.why, 0) == 0 || why.find(c.why) != std::string::npos, true) << c.what << ": " << why;
  }
}

// A backup stopped between writing its manifest and its rename is whole on disk, but no finished
// backup: only the final name says the backup ran to its end.
TEST(BackupManifest, AFolderNeverGivenItsFinalNameIsRefusedEvenWhenWhole) {
  TTempDir dir;
  // The name starts with a dot and ends in ".partial", the form IsUnfinishedBackupName accepts.
  const std::string unfinished = dir.File(".tallimo-20261216-023005.partial");
  MakeBackup(unfinished);
  // Refused both with and without a trailing slash.
  for (const std::string& path : {unfinished, unfinished + "/"})
    EXPECT_NE(VerifyBackupFolder(path).find("never finished"), std::string::npos) << path;
  const std::string finished = dir.File("tallimo-20261216-023005");
  fs::rename(unfinished, finished);
  EXPECT_EQ(VerifyBackupFolder(finished), "");
  // A "-2" suffix before ".partial" is still an unfinished name.
  for (const char* name : {".tallimo-20261216-023005.partial", ".tallimo-20261216-023005-2.partial"})
    EXPECT_TRUE(IsUnfinishedBackupName(name)) << name;
  // Refused: no leading dot, text after ".partial", no time stamp, or ".partial" alone.
  for (const char* name : {"tallimo-20261216-023005", ".tallimo-20261216.partial.old", "tallimo-x.partial", ".partial"})
    EXPECT_FALSE(IsUnfinishedBackupName(name)) << name;
}

TEST(BackupManifest, PathsStayInsideTheFolder) {
  // Accepted: a top folder of home, system or data, then one file name, which may contain a space
  // or a tilde.
  for (const char* good : {"home/tallimo.ini", "system/DbfAlias.cfg", "data/A B.DBF", "data/~x.ntx"})
    EXPECT_TRUE(IsBackupPath(good)) << good;
  // Refused: a trailing slash, dot entries, a deeper folder, an absolute path, another top folder,
  // a newline, or a folder with no file name.
  for (const char* bad : {"data/", "data/..", "data/.", "data/a/b", "/data/x", "other/x", "home/a\nb", "data"})
    EXPECT_FALSE(IsBackupPath(bad)) << bad;
}

}  // namespace
