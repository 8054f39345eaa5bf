/*
 * Sets up database tests: EmbeddedDb makes a temporary folder open to everyone, creates an
 * embedded POS.fdb in it, then builds settings and a TDM on that folder and connects it.
 * ServerAvailable first checks that something listens on the local Firebird port, then looks for
 * the SYSDBA password in the environment and then in the server's password file. Request registers
 * the DBF commands on a TDM and runs one frame of lines through the real dispatcher over a link
 * that throws output away, returning the reply lines.
 */
#include "support/DbFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "net/Dispatcher.h"

using namespace tallimo::net;

namespace tallimo::test {

namespace fs = std::filesystem;

void Exec(db::TSqlConnection& c, const std::vector<std::string>& statements) {
  for (const auto& s : statements) c.ExecuteDirect(s);
}

void EmbeddedDb::SetUp() {
  dir_ = std::make_unique<TTempDir>(TTempDir::TAccess::kEveryone);
  db::TSqlConnection::CreateDatabase(dir_->File("POS.fdb"), "SYSDBA", "");
  settings_ = std::make_unique<core::TSettings>(dir_->Path());
  dm_ = std::make_unique<db::TDM>(settings_.get(), dir_->Path());
  dm_->ZConnection.Protocol = "firebird-2.5";
  dm_->ZConnection.HostName = "embedded";
  dm_->ZConnection.User = "SYSDBA";
  dm_->ZConnection.Connect();
}

void EmbeddedDb::TearDown() {
  // Released in reverse order of creation: the TDM goes before the settings it was given and
  // before the folder holding its database file.
  dm_.reset();
  settings_.reset();
  dir_.reset();
}

bool ServerAvailable(std::string* password, std::string* why) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(3050);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A connect on loopback only shows that something is listening on 3050; the socket is closed
  // either way.
  bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  if (!up) {
    *why = "no Firebird server on 127.0.0.1:3050 (scripts/start-firebird.sh starts one)";
    return false;
  }
  if (const char* env = std::getenv("TALLIMO_FB_PASSWORD")) {
    *password = env;
    return true;
  }
  std::ifstream in("/etc/firebird/3.0/SYSDBA.password");
  std::string line;
  while (std::getline(in, line)) {
    // Only a line starting "ISC_PASSWORD=" counts; 13 is that prefix's length, and one pair of
    // surrounding quotes is stripped, so ISC_PASSWORD="abc" gives abc.
    if (line.rfind("ISC_PASSWORD=", 0) != 0) continue;
    std::string v = line.substr(13);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    *password = v;
    return true;
  }
  *why = "the SYSDBA password is unknown (set TALLIMO_FB_PASSWORD)";
  return false;
}

namespace {
struct NullLink : net::TClientLink {
  void SendText(std::string) override {}
  bool SendFileContent(const std::string&) override { return false; }
  std::string PeerAddress() const override { return "127.0.0.1"; }
};
}  // namespace

std::vector<std::string> Request(db::TDM& dm, const std::vector<std::string>& lines) {
  db::RegisterDbfCommands(&dm);
  // One shared link serves every call, since it keeps no state.
  static NullLink link;
  net::TRequestObjects objects;
  objects.Lines = lines;
  Dispatch(objects.Bind(&link));
  return objects.Reply;
}

std::string Bar(std::string s) {
  // Each '|' becomes the byte 0xA6, the separator the server uses.
  for (char& c : s)
    if (c == '|') c = '\xA6';
  return s;
}

}  // namespace tallimo::test
