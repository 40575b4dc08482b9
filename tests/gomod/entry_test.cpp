// The built console when its port is taken: one line, then a normal exit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

TEST(EntryTest, PortInUsePrintsOneListenAndServeLineAndExitsZero) {
  // Hold the port (if something else already holds it, the case is the same).
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  // Connections closed on 8082 a moment ago (an earlier test's) linger in
  // TIME_WAIT; without this the bind fails while nothing listens there.
  int on = 1;
  ASSERT_EQ(::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8082);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ASSERT_EQ(::listen(blocker, 1), 0);
  }

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(QP_CONSOLE_BIN, QP_CONSOLE_BIN, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);

  // Bounded wait: a console that did start would never exit by itself.
  int status = 0;
  bool exited = false;
  for (int i = 0; i < 200 && !exited; ++i) {
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::string printed;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0)
    printed.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::close(blocker);

  ASSERT_TRUE(exited) << "the console started although the port was taken";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(printed.rfind("ListenAndServe: ", 0), 0u) << printed;
  EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "exactly one line: " << printed;
  EXPECT_NE(printed.find("address already in use"), std::string::npos) << printed;
}

}  // namespace
