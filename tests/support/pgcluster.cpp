/*
 * Runs a private PostgreSQL server for tests by calling its command-line programs through the
 * shell. The constructor works in a fixed order: find the programs, make the folder, hand it to
 * nobody when root, initdb, write the configuration, start, create the password user and its
 * database. The first step that fails leaves its reason in why_ and ends the set-up. Later calls
 * build on the paths, port and command prefix stored there, and Run carries each command out.
 */
#include "support/pgcluster.hpp"

#include <glob.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {
namespace {

// The newest installed server's programs ("/usr/lib/postgresql/15/bin").
std::string ServerBin() {
  glob_t g{};
  std::string best;
  if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) {
      std::string p = g.gl_pathv[i];
      p.resize(p.size() - std::string("/initdb").size());
      // Versions compare by number: "9.6" < "15".
      auto version = [](const std::string& path) {
        // atof stops at the first character that is not part of a number: "15/bin" gives 15,
        // "9.6/bin" gives 9.6.
        std::string v = path.substr(std::string("/usr/lib/postgresql/").size());
        return std::atof(v.c_str());
      };
      if (best.empty() || version(p) > version(best)) best = p;
    }
  }
  globfree(&g);
  return best;
}

// Makes s one shell word. A quote inside closes the string, adds an escaped quote and opens it
// again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

PgCluster::PgCluster() {
  bin_ = ServerBin();
  if (bin_.empty()) {
    why_ = "no PostgreSQL server installed (scripts/setup installs Debian's postgresql)";
    return;
  }
  char tmpl[] = "/tmp/qp-pg-XXXXXX";  // short: a socket path has a small limit
  if (mkdtemp(tmpl) == nullptr) {
    why_ = "mkdtemp failed";
    return;
  }
  // Set once the folder exists: the destructor takes a non-empty dir_ as the sign that there is
  // something to stop and remove.
  dir_ = tmpl;
  port_ = 5432;  // the socket sits in dir_, so no other server's can clash
  if (geteuid() == 0) {
    // The server refuses to run as root: its files belong to nobody.
    if (!Run("chown nobody:nogroup " + Quote(dir_))) {
      why_ = "chown of " + dir_ + " failed";
      return;
    }
    // From a folder nobody may enter, so that the server's programs can find their way back.
    as_ = "cd / && runuser -u nobody -- ";
  }
  std::string out;
  if (!Run(as_ + Quote(bin_ + "/initdb") + " -D " + Quote(dir_ + "/data") +
               " -U qp --auth=trust -E UTF8 --no-locale -N",
           &out)) {
    why_ = "initdb failed: " + out;
    return;
  }
  {
    std::ofstream conf(dir_ + "/data/postgresql.conf", std::ios::app);
    conf << "listen_addresses = ''\n"
         << "unix_socket_directories = '" << dir_ << "'\n"
         << "port = " << port_
         << "\n"
         // A throwaway server: durability buys nothing here.
         << "fsync = off\nfull_page_writes = off\nsynchronous_commit = off\n";
  }
  {
    // The user "secret" must give its password; everyone else is trusted.
    std::string hba = dir_ + "/data/pg_hba.conf";
    // The server applies the first line that matches a connection, so the rule for secret must
    // stand before the trust lines. The old text is read in full before the file is truncated.
    std::ifstream in(hba);
    std::stringstream rest;
    rest << in.rdbuf();
    in.close();
    std::ofstream outHba(hba, std::ios::trunc);
    outHba << "local all secret scram-sha-256\n" << rest.str();
  }
  if (!Start()) return;
  std::string psql = Quote(bin_ + "/psql") + " -X -q -v ON_ERROR_STOP=1 -h " + Quote(dir_) +
                     " -p " + std::to_string(port_) + " -U qp -d postgres -c ";
  // The role must exist before it can own the database, and CREATE DATABASE cannot share a
  // transaction with other statements, hence two psql runs.
  if (!Run(psql + Quote("CREATE ROLE secret LOGIN PASSWORD 's3cret-Pw'"), &out) ||
      !Run(psql + Quote("CREATE DATABASE secretdb OWNER secret"), &out)) {
    why_ = "set-up failed: " + out;
  }
}

PgCluster::~PgCluster() {
  if (!dir_.empty()) {
    Run(as_ + Quote(bin_ + "/pg_ctl") + " -D " + Quote(dir_ + "/data") + " -m immediate stop");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

PgCluster& PgCluster::Shared() {
  static PgCluster cluster;
  return cluster;
}

bool PgCluster::Run(const std::string& command, std::string* out) const {
  std::string full = command + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return false;
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) text += buf;
  int rc = pclose(p);
  if (out) *out = text;
  return rc == 0;
}

bool PgCluster::Start() {
  std::string out;
  // Without -l the server would inherit Run's pipe and hold it open, and Run, which reads to end
  // of file, would not return. -w waits until the server accepts connections, for 60 seconds at
  // most.
  if (!Run(as_ + Quote(bin_ + "/pg_ctl") + " -D " + Quote(dir_ + "/data") + " -l " +
               Quote(dir_ + "/log") + " -w -t 60 start",
           &out)) {
    why_ = "pg_ctl start failed: " + out;
    return false;
  }
  why_.clear();
  return true;
}

bool PgCluster::Stop() {
  return Run(as_ + Quote(bin_ + "/pg_ctl") + " -D " + Quote(dir_ + "/data") +
             " -m fast -w -t 60 stop");
}

std::string PgCluster::NewDatabase() {
  std::string name = "db" + std::to_string(++databases_);
  std::string out;
  Run(Quote(bin_ + "/psql") + " -X -q -h " + Quote(dir_) + " -p " + std::to_string(port_) +
          " -U qp -d postgres -c " + Quote("CREATE DATABASE " + name),
      &out);
  // libpq takes a host that begins with a slash as the folder of the Unix socket.
  return "postgresql:///" + name + "?host=" + dir_ + "&port=" + std::to_string(port_) + "&user=qp";
}

std::string PgCluster::PasswordDatabase() const {
  return "postgresql:///secretdb?host=" + dir_ + "&port=" + std::to_string(port_) + "&user=secret";
}

}  // namespace testsupport
