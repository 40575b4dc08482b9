#pragma once
// A throwaway PostgreSQL server of the test's own: initdb in a temporary
// folder (as an unprivileged user when the tests run as root, which the
// server refuses to be), listening only on a Unix socket in that folder,
// stopped and removed by the destructor. Nothing of the machine's own
// clusters is used or touched.
#include <string>

namespace testsupport {

class PgCluster {
 public:
  PgCluster();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // The one cluster of this test binary, started on first use.
  static PgCluster& Shared();

  // Empty when the server runs; else why it does not.
  const std::string& Why() const { return why_; }

  // A fresh, empty database; its URL (user qp, no password).
  std::string NewDatabase();
  // The URL of a database for the user "secret" whose password is
  // "s3cret-Pw" (checked by the server), without the password.
  std::string PasswordDatabase() const;

  // Stops the server (fast shutdown), or starts it again, keeping its data.
  bool Stop();
  bool Start();

 private:
  bool Run(const std::string& command, std::string* out = nullptr) const;

  std::string bin_;  // the server's programs
  std::string dir_;  // everything: data, socket, log
  std::string as_;   // the command prefix that runs as the owner
  std::string why_;
  int port_ = 0;  // names the socket file only: nothing listens on TCP
  int databases_ = 0;
};

}  // namespace testsupport
