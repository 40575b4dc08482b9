// The client's own CPU per HTTPS call against a loopback TLS server of this
// bench (a child process, so that its handshake work is not counted):
// web::Do, which resumes TLS sessions and keeps the CA store while its file
// is unchanged, beside a plain libcurl call that loads the CA file and makes
// a full handshake every time (what every call used to cost). The trusted
// roots are the system's bundle plus the bench's own CA, as on a real host.
//
//   bench_client --benchmark_filter=Https
//
// Read the CPU column: the process's CPU time per call, all its threads.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "web/client.hpp"

// Benchmarks link only the product libraries, so the test-key maker is built
// into this binary directly.
#include "../tests/support/keys.cpp"

namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Answers each connection's one request with "ok", one connection at a
// time; resumes sessions as any TLS 1.3 server does.
[[noreturn]] void Serve(int listen_fd, const testsupport::TlsSet& tls) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, tls.serverPem.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, tls.serverKeyPem.c_str(), SSL_FILETYPE_PEM) != 1)
    _exit(1);
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  for (;;) {
    int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) continue;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    ::close(fd);
  }
}

struct Fixture {
  std::string dir;
  std::string roots;  // the system bundle and the bench's CA
  std::string url;
  pid_t server = -1;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qp-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    testsupport::TlsSet tls = testsupport::MakeTls(dir);
    roots = dir + "/roots.pem";
    std::ofstream(roots, std::ios::binary) << ReadAll(kSystemBundle) << ReadAll(tls.caPem);
    setenv("SSL_CERT_FILE", roots.c_str(), 1);

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen");
    url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    // Before any thread of the client exists.
    server = fork();
    if (server == 0) Serve(fd, tls);
    ::close(fd);
  }
  ~Fixture() {
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Https_Do(benchmark::State& state) {
  Fixture& f = F();
  web::ClientRequest req;
  req.method = "GET";
  req.url = f.url;
  for (auto _ : state) {
    web::ClientResponse resp;
    web::ClientResult res = web::Do(req, resp);
    if (res.err || resp.body != "ok") {
      state.SkipWithError(res.err.Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_Https_Do)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

// The same, but the roots file changes before every call: the store is read
// again and no session is resumed (a full handshake), as right after an
// update of the CA bundle.
void BM_Https_Do_RootsChanged(benchmark::State& state) {
  Fixture& f = F();
  web::ClientRequest req;
  req.method = "GET";
  req.url = f.url;
  long when = 1700000000;
  for (auto _ : state) {
    timespec times[2] = {{when, 0}, {when, 0}};
    ++when;
    utimensat(AT_FDCWD, f.roots.c_str(), times, 0);
    web::ClientResponse resp;
    web::ClientResult res = web::Do(req, resp);
    if (res.err || resp.body != "ok") {
      state.SkipWithError(res.err.Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_Https_Do_RootsChanged)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// One easy handle per call, CA file read and full handshake each time.
void BM_Https_FreshCurl(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, f.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CAINFO, f.roots.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
  }
}
BENCHMARK(BM_Https_FreshCurl)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
