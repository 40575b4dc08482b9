// The built console when its port is taken: one line, then a normal exit;
// the port is ":8082" or the one QUICKPAY_LISTEN names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// A loopback socket listening on port (0: one the kernel picks); -1 when
// the bind fails, which leaves the port as taken as holding it would.
int HoldLoopbackPort(std::uint16_t port, std::uint16_t& bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Connections closed on 8082 a moment ago (an earlier test's) linger in
  // TIME_WAIT; without this the bind fails while nothing listens there.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    bound = port;
    return -1;
  }
  bound = ntohs(addr.sin_port);
  return fd;
}

TEST(PortTaken, PrintsOneListenAndServeLineAndExitsZero) {
  struct Case {
    const char* name;
    std::uint16_t port;  // held before the console starts; 0: a free one
    bool set_listen;     // QUICKPAY_LISTEN names the held port
  };
  const Case cases[] = {
      {"the default port", 8082, false},
      {"the port QUICKPAY_LISTEN names", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = 0;
    int blocker = HoldLoopbackPort(c.port, port);
    if (c.set_listen) {
      ASSERT_GE(blocker, 0) << "no free loopback port";
    }
    const std::string listen = "127.0.0.1:" + std::to_string(port);

    // The child's environment, made before the fork: this one without
    // QUICKPAY_LISTEN, then the case's value.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("QUICKPAY_LISTEN=", 0) != 0) env.emplace_back(*e);
    }
    if (c.set_listen) env.push_back("QUICKPAY_LISTEN=" + listen);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execle(QP_CONSOLE_BIN, QP_CONSOLE_BIN, static_cast<char*>(nullptr), envp.data());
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
    if (blocker >= 0) ::close(blocker);

    ASSERT_TRUE(exited) << "the console started although the port was taken";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(printed.rfind("ListenAndServe: ", 0), 0u) << printed;
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "exactly one line: " << printed;
    EXPECT_NE(printed.find("address already in use"), std::string::npos) << printed;
    if (c.set_listen) {
      EXPECT_NE(printed.find(listen), std::string::npos) << printed;
    }
  }
}

}  // namespace
