// Load driver for the console: closed-loop clients on keep-alive
// connections, every reply checked against the request that asked for it.
// Loopback only; every run is bounded in time.
//
//   loadgen mix  --port 8082 --conns 64 --seconds 30 --plan plan.tsv [--sandbox-log FILE]
//                [--ramp SECONDS]   (the clients' starts spread over that time)
//   loadgen idle --port 8082 --conns 16 --seconds 10 --plan plan.tsv --pid PID
//                --idle 5000 --slow 1000
//
// The plan is a tab-separated list of request kinds with weights:
//   file     LABEL WEIGHT URLPATH LOCALFILE      GET; 200 and exactly the file's bytes
//   callback LABEL WEIGHT                        GET /callback with unique numbers; they come back
//   notify   LABEL WEIGHT ROUTE ENCRYPTKEY BODY EXPECTED
//                                                POST of a sealed notification; EXPECTED is the
//                                                exact reply (\n and \\ escapes)
//   flow     LABEL WEIGHT NOTIFYBASE             every gateway operation in order, against the
//                                                sandbox: bind, code, confirm, query, protocol
//                                                order, receipt payment, order query, refund,
//                                                refund query, unbind, barcode order
// The summary is one JSON object on standard output.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/file.hpp"
#include "utils/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Usage, plan and file errors end here: the process exits with status 2. Faults found in replies
// never come this way; they are counted in the tally and the run goes on.
[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "loadgen: %s\n", why.c_str());
  std::exit(2);
}

// Passes a cap of 64 << 20 = 67108864 bytes (64 MiB) to the reader. An error ends the program, so
// callers may use the result without a check.
std::string ReadFile(const std::string& path) {
  auto [data, err] = base::ReadWholeFile(path, 64 << 20);
  if (err) Die(err.Message());
  return data;
}

// Keeps empty fields: n separators give n + 1 parts, and an empty string gives one empty part.
// LoadPlan depends on this, because an empty column must not shift the ones after it: "a\t\tb"
// gives "a", "", "b".
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

// Turns \n into a newline and \t into a tab; a backslash before another character, itself
// included, yields that character. A lone backslash at the very end has nothing to pair with and
// is kept.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A JSON string literal, quotes included.
std::string JsonString(const std::string& s) {
  std::string out;
  utils::json::AppendString(out, s);
  return out;
}

// Works on bytes, so a UTF-8 character becomes several escapes. The loop variable is unsigned so
// that c >> 4 stays within 0..15 as an index into hex: ':' is 0x3A and gives %3A. A space gives
// %20, not '+'.
std::string UrlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Pairs keep their order, and a pair with an empty value is still sent as "key=".
std::string Form(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out.push_back('&');
    out += UrlEncode(k) + "=" + UrlEncode(v);
  }
  return out;
}

// The text after `"key":"` up to the next quote, or empty.
std::string JsonText(const std::string& body, const std::string& key) {
  // A plain text search, not a parse: it finds the first such key at whatever depth, needs compact
  // JSON with no space around the colon, and returns the value with its escapes as they stand.
  std::string pat = "\"" + key + "\":\"";
  size_t p = body.find(pat);
  if (p == std::string::npos) return {};
  p += pat.size();
  size_t e = body.find('"', p);
  return e == std::string::npos ? std::string() : body.substr(p, e - p);
}

// Lifts the soft limit on open files to the hard one, which needs no privilege. Idle needs it,
// since it holds thousands of sockets at once. A failure is ignored here and shows up later as
// connections that cannot be opened.
void RaiseFdLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// --- one HTTP/1.1 connection, blocking, keep-alive -------------------------

struct Reply {
  // While this is false, err holds the reason. The other fields may then be partly filled: the
  // status is set before the body has been read.
  bool got = false;  // a whole reply arrived
  int status = 0;
  bool close = false;
  std::string body;
  std::string err;
};

// Owns one socket and opens it lazily: RoundTrip connects when nothing is open, so a new or closed
// Conn is ready to use. Copying is deleted because two owners would close the same descriptor.
// There is no locking, so one thread at a time may use it.
class Conn {
 public:
  Conn(int port, int timeoutMs) : port_(port), timeoutMs_(timeoutMs) {}
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Drops any earlier socket first, so it serves for the first connect and for reconnects. On
  // failure the object is left closed, with err set.
  bool Open(std::string& err) {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      err = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    int one = 1;
    // Requests are small and their replies are waited for, so Nagle's algorithm is turned off to
    // keep its delay out of the measured latency.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us. The limit
    // applies to a single blocking call, not to a whole reply, so a reply that trickles in can
    // take longer in total.
    timeval tv{timeoutMs_ / 1000, (timeoutMs_ % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // The error text is built before Close, since close() may change errno.
      err = std::string("connect: ") + std::strerror(errno);
      Close();
      return false;
    }
    // Bytes left over from the previous connection would otherwise be parsed as the start of the
    // first reply on this one.
    buf_.clear();
    return true;
  }

  // May be called repeatedly: resetting fd_ to -1 keeps a descriptor number that has since been
  // reused from being closed by mistake.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  // send() may take only part of the data, so the loop goes on from off until everything is handed
  // over. After a failure part of the request may already have gone out, so the caller has to drop
  // the connection.
  bool SendAll(const std::string& data, std::string& err) {
    size_t off = 0;
    while (off < data.size()) {
      // MSG_NOSIGNAL makes a write to a connection closed by the peer return an error; the default
      // SIGPIPE would end the whole load driver.
      ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = std::string("send: ") + std::strerror(errno);
        return false;
      }
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Sends one request and reads its reply. A kept connection that turns out
  // closed before any byte of the reply is reopened once (reconnected).
  Reply RoundTrip(const std::string& req, long& reconnects) {
    Reply r;
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Only a connection kept from an earlier request may be retried. The peer can close such a
      // connection between two requests, while the same failure on a fresh one is a real result
      // and is reported.
      bool fresh = !IsOpen();
      if (fresh && !Open(r.err)) return r;
      if (!fresh) ++reusedSends_;
      if (!SendAll(req, r.err)) {
        Close();
        // The socket has just been closed, so the second attempt finds nothing open, counts as
        // fresh and cannot retry again: one request is sent at most twice.
        if (!fresh && attempt == 0) {
          ++reconnects;
          continue;
        }
        return r;
      }
      bool anyByte = false;
      if (ReadReply(r, anyByte)) {
        if (r.close) Close();
        return r;
      }
      // After a failed read the position in the stream is unknown; a later request on this socket
      // could be matched with the rest of this reply.
      Close();
      // An orderly close with no reply byte is the one read failure that is retried. A timeout or
      // a cut-off reply is returned as a fault, because sending again would hide it. The Reply is
      // reset so that nothing of the first attempt stays in it.
      if (!fresh && !anyByte && attempt == 0 && r.err == "closed") {
        ++reconnects;
        r = Reply();
        continue;
      }
      return r;
    }
    return r;
  }

 private:
  // Does one successful recv and appends what came to buf_; the callers loop until they have
  // enough. anyByte is only ever set, never cleared, so it covers the whole reply.
  bool Fill(bool& anyByte, std::string& err) {
    char tmp[65536];
    for (;;) {
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        anyByte = true;
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
      }
      // RoundTrip compares err with the exact text "closed" to decide on its retry, so changing
      // this word changes that behaviour. A connection reset gets the strerror text instead and is
      // not retried.
      err = n == 0                                      ? "closed"
            : (errno == EAGAIN || errno == EWOULDBLOCK) ? "timeout"
                                                        : std::strerror(errno);
      return false;
    }
  }

  // Takes exactly one reply off the front of buf_ and leaves what follows for the next call. A
  // false return leaves the stream unusable, and RoundTrip closes it.
  bool ReadReply(Reply& r, bool& anyByte) {
    size_t hdrEnd;
    // The buffer is searched before the first read, since the header may already be there. A
    // header that has not ended after 1 MiB is given up, which bounds the memory used.
    while ((hdrEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (buf_.size() > (1u << 20)) {
        r.err = "header too long";
        return false;
      }
      if (!Fill(anyByte, r.err)) return false;
    }
    std::string head = buf_.substr(0, hdrEnd);
    buf_.erase(0, hdrEnd + 4);
    // "HTTP/1.1 200" is 12 characters long and its status starts at offset 9, so the length test
    // makes the atoi below stay inside the string.
    if (head.compare(0, 5, "HTTP/") != 0 || head.size() < 12) {
      r.err = "bad status line";
      return false;
    }
    r.status = std::atoi(head.c_str() + 9);
    long length = -1;
    bool chunked = false;
    // pos stands on the line break before a header line. The status line is skipped this way, and
    // the last header, which has no break after it in head, runs to the end of the string. A reply
    // without headers never enters the loop.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // Header names are case-insensitive in HTTP, so they are lowered before the comparison;
        // the same is done for the two values that are searched for a word.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string lv = value;
        for (char& c : lv) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "content-length") length = std::atol(value.c_str());
        if (name == "connection" && lv.find("close") != std::string::npos) r.close = true;
        if (name == "transfer-encoding" && lv.find("chunked") != std::string::npos) chunked = true;
      }
      pos = next;
    }
    if (chunked) {
      r.err = "chunked reply";  // the console always sends a length
      return false;
    }
    // No Content-Length is taken as an empty body; waiting for more would block until the timeout
    // on a connection that stays open.
    if (length < 0) length = 0;
    while (buf_.size() < static_cast<size_t>(length)) {
      if (!Fill(anyByte, r.err)) return false;
    }
    r.body = buf_.substr(0, static_cast<size_t>(length));
    buf_.erase(0, static_cast<size_t>(length));
    r.got = true;
    return true;
  }

  int port_;
  int timeoutMs_;
  int fd_ = -1;
  std::string buf_;
  long reusedSends_ = 0;
};

// HTTP/1.1 keeps the connection open by default, so no Connection header is sent. The path goes in
// as given: escaping is up to the caller.
std::string Get(const std::string& path, int port) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUser-Agent: qp-loadgen\r\n\r\n";
}

// extra holds whole header lines, each with its own \r\n, because the blank line that ends the
// header follows it directly. Content-Length counts bytes, so UTF-8 bodies are measured correctly.
std::string Post(const std::string& path, int port, const std::string& ctype,
                 const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUser-Agent: qp-loadgen\r\nContent-Type: " + ctype +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// --- statistics ------------------------------------------------------------

struct Stats {
  // wrong is a whole reply that failed its check, lost is no whole reply at all. A request is
  // never in both, so the right ones are count - wrong - lost.
  long count = 0, wrong = 0, lost = 0;
  // Right replies that came within the steady window (see Ctx): when every
  // client begins at once and finishes its flow after the deadline, the
  // first burst and the stragglers' tail are not the rate.
  long inWindow = 0;
  // Right replies that came before the deadline, while every client was
  // still running: the tail after it has fewer than all of them.
  long byDeadline = 0;
  // Right replies by the quarter second they came in, from the start.
  std::vector<long> timeline;
  // Latencies in microseconds of all whole replies, wrong ones included; lost requests add none.
  // StatsJson sorts this in place.
  std::vector<uint32_t> latUs;
};

// Each client fills its own tally from its own thread, and Drive merges them after the join, which
// is why nothing here is locked.
struct Tally {
  std::map<std::string, Stats> by;
  std::vector<std::string> samples;  // the first few faults, for the report
  long reconnects = 0;
  long flowsDone = 0, flowsBroken = 0;
  std::vector<std::string> requestIds;  // orders and refunds made, for the notification check

  // Books one request under its label. The window, deadline and timeline figures count right
  // replies only; the default atSeconds of -1 leaves the timeline alone.
  void Add(const std::string& label, double us, bool got, bool right, const std::string& fault,
           bool inWindow = false, bool byDeadline = false, double atSeconds = -1) {
    Stats& s = by[label];
    ++s.count;
    if (got && right && inWindow) ++s.inWindow;
    if (got && right && byDeadline) ++s.byDeadline;
    if (got && right && atSeconds >= 0) {
      // Four slots a second: a reply at 2.6 s gives 10.4 and lands in slot 10. Slots stop at
      // 14400, one hour, which bounds the vector.
      size_t q = static_cast<size_t>(atSeconds * 4);
      if (q < 4 * 3600) {
        if (s.timeline.size() <= q) s.timeline.resize(q + 1);
        ++s.timeline[q];
      }
    }
    if (!got)
      ++s.lost;
    else if (!right)
      ++s.wrong;
    // 4e9 us still fits in 32 bits (the largest value is 4294967295), so a huge latency is clamped
    // and does not wrap round to a small one.
    if (got) s.latUs.push_back(static_cast<uint32_t>(std::min(us, 4e9)));
    // Eight samples a client, and twelve in all after Merge, are enough to show what went wrong
    // without flooding the report.
    if ((!got || !right) && samples.size() < 8) samples.push_back(label + ": " + fault);
  }
  // Adds o to this tally and leaves o as it was. Labels not seen before are created by the map
  // with zero counts.
  void Merge(Tally& o) {
    for (auto& [k, v] : o.by) {
      Stats& s = by[k];
      s.count += v.count;
      s.wrong += v.wrong;
      s.lost += v.lost;
      s.inWindow += v.inWindow;
      s.byDeadline += v.byDeadline;
      // Clients' timelines differ in length, since each one ends at its last right reply; the
      // shorter is padded with zeros before the sum.
      if (s.timeline.size() < v.timeline.size()) s.timeline.resize(v.timeline.size());
      for (size_t i = 0; i < v.timeline.size(); ++i) s.timeline[i] += v.timeline[i];
      s.latUs.insert(s.latUs.end(), v.latUs.begin(), v.latUs.end());
    }
    for (auto& x : o.samples) {
      if (samples.size() < 12) samples.push_back(x);
    }
    reconnects += o.reconnects;
    flowsDone += o.flowsDone;
    flowsBroken += o.flowsBroken;
    requestIds.insert(requestIds.end(), o.requestIds.begin(), o.requestIds.end());
  }
};

// v must already be sorted. Picks the nearest rank, without interpolation: for 5 values the 90th
// percentile is 0.9 * 4 + 0.5 = 4.1, so index 4, and the median is index 2. An empty list gives 0.
double Pct(std::vector<uint32_t>& v, double p) {
  if (v.empty()) return 0;
  size_t i = static_cast<size_t>(p / 100.0 * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Sorts the latencies first, which both Pct and the maximum (the last element) rely on. rps
// divides all requests, wrong and lost ones too, by seconds.
std::string StatsJson(const std::string& name, Stats& s, double seconds) {
  std::sort(s.latUs.begin(), s.latUs.end());
  double sum = 0;
  for (auto x : s.latUs) sum += x;
  std::string tl;
  for (size_t i = 0; i < s.timeline.size(); ++i) {
    if (i) tl += ',';
    tl += std::to_string(s.timeline[i]);
  }
  // The fixed buffer takes only the numbers and the label; the timeline grows with the length of
  // the run and is therefore appended as a string afterwards.
  char b[512];
  std::snprintf(b, sizeof b,
                "%s:{\"count\":%ld,\"wrong\":%ld,\"lost\":%ld,\"in_window\":%ld,\"by_deadline\":%ld,"
                "\"rps\":%.1f,\"mean_us\":%.0f,\"p50_us\":%.0f,\"p90_us\":%.0f,\"p99_us\":%.0f,"
                "\"p999_us\":%.0f,\"max_us\":%.0f,\"timeline_4hz\":[",
                JsonString(name).c_str(), s.count, s.wrong, s.lost, s.inWindow, s.byDeadline,
                s.count / seconds,
                s.latUs.empty() ? 0.0 : sum / s.latUs.size(), Pct(s.latUs, 50), Pct(s.latUs, 90),
                Pct(s.latUs, 99), Pct(s.latUs, 99.9),
                s.latUs.empty() ? 0.0 : double(s.latUs.back()));
  return b + tl + "]}";
}

// --- the sandbox's verification codes, read from its console ---------------

class CodeBook {
 public:
  explicit CodeBook(std::string path) : path_(std::move(path)) {
    // The thread is started in the constructor's body, not the initializer list, because Run uses
    // the mutex, the flag and the map, which are declared after reader_ and must exist first. With
    // an empty path no thread runs.
    if (!path_.empty()) reader_ = std::thread([this] { Run(); });
  }
  ~CodeBook() {
    // The reader looks at this flag once a pass, so the join is short. It has to finish before the
    // members it uses are destroyed.
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  bool Enabled() const { return !path_.empty(); }

  // A file that does not exist yet counts as size 0, so a wait for that offset is met at once.
  static off_t SizeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
  }
  // Flow takes this size after a reply has arrived and hands it to Wait, which then covers
  // everything the log held at that moment.
  off_t LogSize() const { return SizeOf(path_); }

  // The newest code for id among the lines up to at least offset `upto`.
  std::string Wait(const std::string& id, off_t upto, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mu_);
    // The wait releases the mutex, so the reader can go on publishing. If upto falls inside a
    // line, it lasts until that line is complete. After a timeout the lookup is still made, and an
    // unknown id gives an empty string.
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return read_ >= upto; });
    auto it = codes_.find(id);
    return it == codes_.end() ? std::string() : it->second;
  }

 private:
  // Follows the growing log from its beginning, passing over whatever is there already and then
  // polling about once a millisecond. pending carries an unfinished line from one pass to the
  // next.
  void Run() {
    int fd = -1;
    std::string pending;
    off_t offset = 0;
    while (!stop_) {
      // Tried again on each pass until it succeeds, so the log may be created after this program
      // has started.
      if (fd < 0) fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      bool progressed = false;
      if (fd >= 0) {
        char buf[65536];
        ssize_t n;
        while ((n = pread(fd, buf, sizeof buf, offset)) > 0) {
          offset += n;
          pending.append(buf, static_cast<size_t>(n));
          progressed = true;
        }
      }
      size_t nl;
      std::vector<std::pair<std::string, std::string>> found;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        // "kaptcha: CODE for binding ID (" / "kaptcha: CODE for payment ID ("
        if (line.compare(0, 9, "kaptcha: ") != 0) continue;
        // "kaptcha: 123456 for binding B7 (" splits so that parts[1] is the code 123456 and
        // parts[4] is the id B7. Payment lines have the same shape, so one map serves both.
        auto parts = Split(line, ' ');
        if (parts.size() >= 5 && parts[2] == "for") found.emplace_back(parts[4], parts[1]);
      }
      {
        // Codes and position are published under one lock: a waiter that sees read_ reach its
        // offset also sees all codes up to there. A later line for the same id replaces the
        // earlier code.
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& [id, code] : found) codes_[id] = code;
        // Counts complete lines only: with 1000 bytes read and 30 of them in an unfinished line,
        // read_ is 970. Counting all 1000 would wake a waiter before its code had been parsed.
        read_ = offset - static_cast<off_t>(pending.size());
      }
      cv_.notify_all();
      if (!progressed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fd >= 0) close(fd);
  }

  std::string path_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::string> codes_;
  // Log offset up to which all lines have been parsed; guarded by mu_, as codes_ is.
  off_t read_ = 0;
};

// --- the plan --------------------------------------------------------------

struct Item {
  // The kind decides which of the strings below are filled; the others stay empty.
  std::string kind, label;
  double weight = 1;
  std::string path, expected;  // file: URL path and the file's bytes
  std::string request;         // notify: the whole request
  std::string notifyBase;      // flow
};

// Does all file reading and request building before the load starts, so disk access stays out of
// the measured time. A bad line ends the program, and the list returned is never empty, which
// Client::Pick needs.
std::vector<Item> LoadPlan(const std::string& path, int port) {
  std::vector<Item> items;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto f = Split(line, '\t');
    if (f.size() < 3) Die("plan line too short: " + line);
    Item it;
    it.kind = f[0];
    it.label = f[1];
    // Weights are relative and need not add up to 1 or 100. Text that is not a number gives 0.
    it.weight = std::atof(f[2].c_str());
    // A known kind with too few columns fails its condition, falls through to the last branch and
    // is reported like an unknown kind. Further columns are ignored.
    if (it.kind == "file" && f.size() >= 5) {
      it.path = f[3];
      it.expected = ReadFile(f[4]);
    } else if (it.kind == "callback") {
    } else if (it.kind == "notify" && f.size() >= 7) {
      it.path = f[3];
      // The body is sent as it stands in the plan; only the expected reply is unescaped. Built
      // once, so every send of this item has the same bytes.
      it.request = Post(f[3], port, "application/json", f[5], "Encryptkey: " + f[4] + "\r\n");
      it.expected = Unescape(f[6]);
    } else if (it.kind == "flow" && f.size() >= 4) {
      it.notifyBase = f[3];
    } else {
      Die("bad plan line: " + line);
    }
    items.push_back(std::move(it));
  }
  if (items.empty()) Die("empty plan");
  return items;
}

// Shared by all clients. Drive sets the times before it starts a thread, and after that only seq
// changes, hence the atomic. codes is not owned and must outlive the run.
struct Ctx {
  int port = 8082;
  std::string tag;  // makes this run's numbers unique
  CodeBook* codes = nullptr;
  std::atomic<long> seq{0};
  Clock::time_point start;
  double startUnix = 0;  // the same instant, for a sampler outside
  Clock::time_point deadline;
  // The steady window: from a fifth of the run to the deadline.
  Clock::time_point windowStart;
};

double Us(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// Cuts at 160 bytes, not characters, and turns line breaks into '|' so that a fault sample stays
// on one line.
std::string Snip(const std::string& s) {
  std::string t = s.substr(0, 160);
  for (char& c : t) {
    if (c == '\n' || c == '\r') c = '|';
  }
  return t;
}

// One client: a connection, a random stream of plan items, a tally.
class Client {
 public:
  // items is kept by reference and must outlive the client. cumulative_ holds running sums for
  // Pick: weights 1, 3, 6 become 1, 4, 10. A blocking socket call may take up to 30 s.
  Client(Ctx& ctx, const std::vector<Item>& items, unsigned seed)
      : ctx_(ctx), items_(items), conn_(ctx.port, 30000), rng_(seed) {
    double total = 0;
    for (const auto& it : items_) {
      total += it.weight;
      cumulative_.push_back(total);
    }
  }

  // The deadline is looked at between items only. A flow begun just before it runs to its end, so
  // a run can last longer than asked.
  void RunUntilDeadline() {
    while (Clock::now() < ctx_.deadline) RunOne(Pick());
  }

  void RunOne(const Item& it) {
    if (it.kind == "file") {
      Check(it.label, Get(it.path, ctx_.port), [&](const Reply& r, std::string& why) {
        // The comma expression stores the reason in why and returns false; the checks below use
        // the same form.
        if (r.status != 200) return why = "status " + std::to_string(r.status), false;
        if (r.body != it.expected)
          return why = "body differs (" + std::to_string(r.body.size()) + " bytes)", false;
        return true;
      });
    } else if (it.kind == "callback") {
      // The number from the shared counter makes q unique across clients, and the tag separates
      // runs. A reply that belongs to another request therefore cannot pass as this one's.
      std::string m = "M" + std::to_string(rng_() % 1000000),
                  q = ctx_.tag + "c" + std::to_string(++ctx_.seq);
      std::string want = "商户号：" + m + "\n订单号：" + q;
      Check(it.label, Get("/callback?merchantId=" + m + "&requestId=" + q, ctx_.port),
            [&](const Reply& r, std::string& why) {
              if (r.status != 200 || r.body != want) return why = "got " + Snip(r.body), false;
              return true;
            });
    } else if (it.kind == "notify") {
      Check(it.label, it.request, [&](const Reply& r, std::string& why) {
        if (r.status != 200 || r.body != it.expected) {
          return why = "status " + std::to_string(r.status) + " got \"" + Snip(r.body) +
                       "\" want \"" + Snip(it.expected) + "\"",
                 false;
        }
        return true;
      });
    } else if (it.kind == "flow") {
      Flow(it);
    }
  }

  Tally tally;

 private:
  // Weighted choice: takes the first running sum not below x. With sums 1, 4, 10 and x = 3.5 that
  // is index 1, so the item of weight 3 is chosen in about 3 of 10 cases.
  const Item& Pick() {
    std::uniform_real_distribution<double> d(0, cumulative_.back());
    double x = d(rng_);
    size_t i = static_cast<size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), x) -
                                   cumulative_.begin());
    return items_[std::min(i, items_.size() - 1)];
  }

  // Sends one request, judges the reply with ok and books the result. out, if given, receives the
  // reply even when it was wrong or lost. ok is called only for a whole reply, so it need not test
  // for one.
  template <class F>
  bool Check(const std::string& label, const std::string& req, F ok, Reply* out = nullptr) {
    // Timed around the whole round trip, so connecting and a retry count as latency, while
    // checking the body does not.
    auto t0 = Clock::now();
    Reply r = conn_.RoundTrip(req, tally.reconnects);
    double us = Us(t0, Clock::now());
    std::string why;
    bool right = r.got && ok(r, why);
    // Taken after the check: a reply counts as in the window or before the deadline by the moment
    // it was found right, not by when its request was sent.
    auto t1 = Clock::now();
    tally.Add(label, us, r.got, right, r.got ? why : "no reply: " + r.err,
              t1 >= ctx_.windowStart && t1 <= ctx_.deadline, t1 <= ctx_.deadline,
              std::chrono::duration<double>(t1 - ctx_.start).count());
    if (out) *out = std::move(r);
    return right;
  }

  // One gateway operation: POST of the form; the report must begin with
  // want and hold every text of mustHold.
  bool Op(const std::string& op, const std::vector<std::pair<std::string, std::string>>& form,
          const std::vector<std::string>& wantAny, const std::vector<std::string>& mustHold,
          Reply& r) {
    // All gateway operations share the label "exchange", whatever the flow's own label is; the
    // reason text starts with the operation's name so that faults can still be told apart.
    return Check(
        "exchange", Post("/" + op, ctx_.port, "application/x-www-form-urlencoded", Form(form)),
        [&](const Reply& rep, std::string& why) {
          // One matching opening is enough, while all texts of mustHold have to be present. A body
          // shorter than the opening simply does not match.
          bool prefix = false;
          for (const auto& w : wantAny) prefix = prefix || rep.body.compare(0, w.size(), w) == 0;
          if (rep.status != 200 || !prefix) return why = op + ": got " + Snip(rep.body), false;
          for (const auto& m : mustHold) {
            if (rep.body.find(m) == std::string::npos)
              return why = op + ": no " + m + " in " + Snip(rep.body), false;
          }
          return true;
        },
        &r);
  }

  // Plays one new user through the whole sequence. The steps depend on ids returned by earlier
  // ones, so the first failure ends the flow and counts it as broken; nothing already created is
  // undone.
  void Flow(const Item& it) {
    // One number serves the whole flow; the letters u, o, b and r keep the ids built from it
    // apart.
    long n = ++ctx_.seq;
    const std::string m = "M100000001";
    const std::string u = ctx_.tag + "u" + std::to_string(n);
    char card[32];
    // "62" and 14 digits. For n = 3 and a random part of 5 it is 3 * 7919 + 5 = 23762, padded to
    // 00000000023762. The random part stays below 7919, so flows with different n get different
    // cards until the modulo wraps.
    std::snprintf(card, sizeof card, "62%014ld",
                  (n * 7919 + static_cast<long>(rng_() % 1000)) % 100000000000000L);
    const std::string order = ctx_.tag + "o" + std::to_string(n);
    const std::string barcode = ctx_.tag + "b" + std::to_string(n);
    const std::string refund = ctx_.tag + "r" + std::to_string(n);
    const std::string notify = it.notifyBase + "/notify";
    const std::string refundNotify = it.notifyBase + "/refundNotify";
    const std::string callback = "http://127.0.0.1:" + std::to_string(ctx_.port) + "/callback";
    const std::string products =
        R"([{"name":"bench","quantity":"1","amount":"1.00","receiver":"r","description":"d"}])";
    Reply r;
    auto broken = [&] { ++tally.flowsBroken; };

    if (!Op("bindCard",
            {{"merchantId", m},
             {"merchantUserId", u},
             {"phoneNumber", "13800138000"},
             {"bankCardNumber", card},
             {"name", "Bench User"},
             {"idCardNum", "110101199001011234"},
             {"validTerm", ""},
             {"bankCardCvv", ""}},
            {"请求成功:SUCCESS\n绑卡状态:WAIT_CONFIRM"}, {"\"merchantUserId\":\"" + u + "\""}, r)) {
      return broken();
    }
    // The later card steps and both order forms carry this id.
    std::string bind = JsonText(r.body, "bindCardId");
    if (!Op("bindCardKaptcha", {{"merchantId", m}, {"bindCardId", bind}}, {"请求成功:SUCCESS"},
            {bind}, r)) {
      return broken();
    }
    // The log size is read here, after the reply to bindCardKaptcha, so the wait reaches at least
    // to the end of the log as it was then. If no code appears within 5 s, the confirmation is
    // sent with an empty one.
    std::string code = ctx_.codes->Wait(bind, ctx_.codes->LogSize(), 5000);
    if (!Op("bindCardConfirm",
            {{"merchantId", m}, {"merchantUserId", u}, {"bindCardId", bind}, {"kaptchaCode", code}},
            {"请求成功:SUCCESS\n绑卡状态:SUCCESS"}, {bind}, r)) {
      return broken();
    }
    if (!Op("bindCardQuery", {{"merchantId", m}, {"merchantUserId", u}, {"bindCardId", bind}},
            {"请求成功:SUCCESS\n绑卡状态:SUCCESS"}, {bind}, r)) {
      return broken();
    }
    // Serves both orders, which differ in request id, payment mode and auth code only. It captures
    // by reference, so bind must hold the real id before it is called.
    auto orderForm = [&](const std::string& req, const std::string& mode,
                         const std::string& authCode) {
      return std::vector<std::pair<std::string, std::string>>{
          {"merchantId", m},      {"orderAmount", "1.00"},   {"orderCurrency", "CNY"},
          {"requestId", req},     {"notifyUrl", notify},     {"callbackUrl", callback},
          {"remark", "bench"},    {"paymentModeCode", mode}, {"productDetails", products},
          {"payerName", "Bench"}, {"merchantUserId", u},     {"bindCardId", bind},
          {"authCode", authCode}, {"clientIp", "127.0.0.1"}};
    };
    if (!Op("order", orderForm(order, "PROTOCOL", ""), {"返回协议支付内容\n"},
            {"\"requestId\":\"" + order + "\""}, r)) {
      return broken();
    }
    // Recorded only once the order was answered as expected, so the list in the summary has no ids
    // of rejected requests.
    tally.requestIds.push_back(order);
    // The second code is filed under the payment order's id, not under the binding's.
    std::string po = JsonText(r.body, "paymentOrderId");
    code = ctx_.codes->Wait(po, ctx_.codes->LogSize(), 5000);
    if (!Op("receiptPayment",
            {{"merchantId", m},
             {"requestId", order},
             {"paymentOrderId", po},
             {"kaptchaCode", code}},
            {"支付成功:SUCCESS"}, {po}, r)) {
      return broken();
    }
    if (!Op("query", {{"merchantId", m}, {"requestId", order}}, {"订单状态成功\n"},
            {"\"requestId\":\"" + order + "\""}, r)) {
      return broken();
    }
    // Refunds half of the 1.00 order, which is named by its request id. Here the right answer is
    // this opening line together with status INIT.
    if (!Op("refund",
            {{"merchantId", m},
             {"requestId", refund},
             {"amount", "0.50"},
             {"orderId", order},
             {"notifyUrl", refundNotify},
             {"remark", "bench"}},
            {"退款提交异常\n"}, {"\"requestId\":\"" + refund + "\"", "\"status\":\"INIT\""}, r)) {
      return broken();
    }
    tally.requestIds.push_back(refund);
    // The refund may be settled between the two requests, so both the pending and the successful
    // answer are right.
    if (!Op("refundQuery", {{"merchantId", m}, {"requestId", refund}},
            {"退款待处理\n", "退款成功\n"}, {"\"requestId\":\"" + refund + "\""}, r)) {
      return broken();
    }
    // Has to come after the protocol order, which pays with this binding.
    if (!Op("unbindCard", {{"merchantId", m}, {"merchantUserId", u}, {"bindCardId", bind}},
            {"请求成功:SUCCESS\n解绑状态:UNBIND"}, {bind}, r)) {
      return broken();
    }
    // The counter is added to a 15-digit base so that the code keeps its length: n = 3 gives
    // 28100000000000003.
    if (!Op("order", orderForm(barcode, "BARCODE", "28" + std::to_string(100000000000000L + n)),
            {"成功返回内容\n"}, {"\"requestId\":\"" + barcode + "\""}, r)) {
      return broken();
    }
    tally.requestIds.push_back(barcode);
    ++tally.flowsDone;
  }

  Ctx& ctx_;
  const std::vector<Item>& items_;
  Conn conn_;
  // Seeded from the client's index, so a client draws the same random sequence in every run.
  std::mt19937_64 rng_;
  std::vector<double> cumulative_;
};

// --- commands --------------------------------------------------------------

std::map<std::string, std::string> ParseOpts(int argc, char** argv, int from) {
  std::map<std::string, std::string> o;
  for (int i = from; i < argc; ++i) {
    std::string k = argv[i];
    // Every option takes a value, and the argument after it is used as that value whatever it
    // looks like. An option given twice keeps the last one.
    if (k.rfind("--", 0) != 0 || i + 1 >= argc) Die("bad option " + k);
    o[k.substr(2)] = argv[++i];
  }
  return o;
}

// The default applies only when the option is absent; one given as an empty string stays empty.
std::string Opt(const std::map<std::string, std::string>& o, const std::string& k,
                const std::string& def) {
  auto it = o.find(k);
  return it == o.end() ? def : it->second;
}

// Runs conns clients for seconds; the tally of all.
// ramp: the clients' first requests spread evenly over this many seconds
// (at most the first fifth of the run); 0: all at once.
Tally Drive(Ctx& ctx, const std::vector<Item>& items, int conns, double seconds, double& elapsed,
            double ramp = 0) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < conns; ++i) {
    // The factor is odd, so different indexes give different seeds, and the same ones on each run.
    clients.push_back(
        std::make_unique<Client>(ctx, items, 0x9e3779b9u * static_cast<unsigned>(i + 1)));
  }
  // The clock starts after the clients are built, so their setup does not eat into the run. The
  // times below must be set before a thread starts, because the clients read them without a lock.
  auto t0 = Clock::now();
  ctx.start = t0;
  ctx.startUnix =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ctx.deadline =
      t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // For a run of 30 s the window opens at 6 s and lasts 24 s.
  ctx.windowStart =
      t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds / 5));
  // Keeps all starts before the window opens, so the steady figures never include a time when
  // clients are still joining. With a ramp of 6 s and 64 clients, client 32 starts at 3 s.
  ramp = std::clamp(ramp, 0.0, seconds / 5);
  std::vector<std::thread> ts;
  for (int i = 0; i < conns; ++i) {
    // Clients that all begin at once stay in step through their flows: the
    // console and the gateway then take turns being busy.
    auto start = t0 + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(ramp * i / std::max(conns, 1)));
    // start is copied because it ends with this loop pass; c refers to an element of clients,
    // which is not resized while the threads run.
    ts.emplace_back([&c = clients[i], start] {
      std::this_thread::sleep_until(start);
      c->RunUntilDeadline();
    });
  }
  for (auto& t : ts) t.join();
  // Includes the tail after the deadline, so it is usually a little more than seconds; the rps
  // figures are based on it.
  elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  Tally all;
  for (auto& c : clients) all.Merge(c->tally);
  return all;
}

// window_s is there so that a reader can turn in_window into a rate; 0 means that the caller gave
// no window.
std::string TallyJson(Tally& t, double elapsed, double windowSeconds = 0) {
  std::string out = "{\"seconds\":" + std::to_string(elapsed) +
                    ",\"window_s\":" + std::to_string(windowSeconds) + ",\"labels\":{";
  Stats total;
  bool first = true;
  for (auto& [k, s] : t.by) {
    if (!first) out += ",";
    first = false;
    total.count += s.count;
    total.wrong += s.wrong;
    total.lost += s.lost;
    // Percentiles cannot be combined from those of the labels, so the total is worked out anew
    // from all latencies together.
    total.latUs.insert(total.latUs.end(), s.latUs.begin(), s.latUs.end());
    out += StatsJson(k, s, elapsed);
  }
  out += "}," + StatsJson("total", total, elapsed);
  out += ",\"reconnects\":" + std::to_string(t.reconnects);
  out += ",\"flows_done\":" + std::to_string(t.flowsDone) +
         ",\"flows_broken\":" + std::to_string(t.flowsBroken);
  out += ",\"request_ids\":[";
  for (size_t i = 0; i < t.requestIds.size(); ++i) {
    if (i) out += ',';
    out += JsonString(t.requestIds[i]);
  }
  out += "],\"faults\":[";
  for (size_t i = 0; i < t.samples.size(); ++i) {
    if (i) out += ',';
    out += JsonString(t.samples[i]);
  }
  out += "]}";
  return out;
}

// Reads one number from the process's status file: "VmRSS:   1234 kB" gives 1234, as atol skips
// the blanks and stops at the unit. A missing process or field gives -1, which then appears in the
// report.
long ProcField(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0)
      return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Counts the entries of the process's fd directory, leaving out "." and "..". Gives -1 if the
// directory cannot be opened, for instance for want of permission.
long FdCount(int pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

int Mix(const std::map<std::string, std::string>& o) {
  Ctx ctx;
  ctx.port = std::atoi(Opt(o, "port", "8082").c_str());
  // The process id in the default tag keeps runs against the same server from repeating each
  // other's request numbers.
  ctx.tag = Opt(o, "tag", "lg" + std::to_string(getpid()));
  CodeBook codes(Opt(o, "sandbox-log", ""));
  ctx.codes = &codes;
  auto items = LoadPlan(Opt(o, "plan", ""), ctx.port);
  for (const auto& it : items) {
    // Stops before any load is sent: without the log no confirmation code can be found, and every
    // flow would break at that step.
    if (it.kind == "flow" && !codes.Enabled()) Die("a flow needs --sandbox-log");
  }
  double elapsed = 0;
  double seconds = std::atof(Opt(o, "seconds", "10").c_str());
  Tally t = Drive(ctx, items, std::atoi(Opt(o, "conns", "32").c_str()), seconds, elapsed,
                  std::atof(Opt(o, "ramp", "0").c_str()));
  char when[96];
  std::snprintf(when, sizeof when, "{\"start_unix\":%.3f,\"deadline_s\":%g,", ctx.startUnix, seconds);
  // TallyJson returns a complete object; its opening brace is dropped because the text in when has
  // already opened one. Four fifths of the run is the window's length.
  std::printf("%s%s\n", when, TallyJson(t, elapsed, seconds - seconds / 5).substr(1).c_str());
  // Wrong and lost replies do not change the exit status; a caller has to read them from the
  // summary.
  return 0;
}

// Idle keep-alive connections and stalled headers beside a measured load.
int Idle(const std::map<std::string, std::string>& o) {
  RaiseFdLimit();
  Ctx ctx;
  ctx.port = std::atoi(Opt(o, "port", "8082").c_str());
  ctx.tag = Opt(o, "tag", "lg" + std::to_string(getpid()));
  CodeBook codes("");
  ctx.codes = &codes;
  auto items = LoadPlan(Opt(o, "plan", ""), ctx.port);
  int pid = std::atoi(Opt(o, "pid", "0").c_str());
  int conns = std::atoi(Opt(o, "conns", "16").c_str());
  double seconds = std::atof(Opt(o, "seconds", "10").c_str());
  int nIdle = std::atoi(Opt(o, "idle", "5000").c_str());
  int nSlow = std::atoi(Opt(o, "slow", "1000").c_str());
  // Gives the server 1.5 s to come to rest, so that a snapshot shows what it holds and not what it
  // is just doing.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); };

  std::string out = "{";
  // Appends one named snapshot of the server process. It ends with a comma, so something must
  // follow the last one; the closing counters do.
  auto snap = [&](const std::string& name) {
    out += "\"" + name + "\":{\"rss_kib\":" + std::to_string(ProcField(pid, "VmRSS")) +
           ",\"hwm_kib\":" + std::to_string(ProcField(pid, "VmHWM")) +
           ",\"fds\":" + std::to_string(FdCount(pid)) +
           ",\"threads\":" + std::to_string(ProcField(pid, "Threads")) + "},";
  };

  // The same load, first alone.
  double elapsed = 0;
  Tally base = Drive(ctx, items, conns, seconds, elapsed);
  out += "\"alone\":" + TallyJson(base, elapsed) + ",";
  settle();
  snap("before_idle");

  // Idle keep-alive connections: each has had one request answered.
  std::vector<std::unique_ptr<Conn>> idle;
  long idleFailed = 0, dummy = 0;
  for (int i = 0; i < nIdle; ++i) {
    auto c = std::make_unique<Conn>(ctx.port, 10000);
    std::string q = ctx.tag + "i" + std::to_string(i);
    Reply r = c->RoundTrip(Get("/callback?merchantId=idle&requestId=" + q, ctx.port), dummy);
    // The connection must also still be open: after a reply with "Connection: close" RoundTrip has
    // closed it, and it would not count as an idle one. A failed connection is dropped with c.
    if (!r.got || r.body != "商户号：idle\n订单号：" + q || !c->IsOpen()) {
      ++idleFailed;
      continue;
    }
    idle.push_back(std::move(c));
  }
  settle();
  snap("with_idle");

  // Stalled headers: a request line and half a header, then nothing.
  std::vector<std::unique_ptr<Conn>> slow;
  long slowFailed = 0;
  for (int i = 0; i < nSlow; ++i) {
    auto c = std::make_unique<Conn>(ctx.port, 10000);
    std::string err;
    // The text stops in the middle of a header value, with no line break, so the server has to
    // keep waiting for the rest.
    if (!c->Open(err) || !c->SendAll("GET /bindCard HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow-" +
                                         std::to_string(i) + ": wai",
                                     err)) {
      ++slowFailed;
      continue;
    }
    slow.push_back(std::move(c));
  }
  settle();
  snap("with_idle_and_slow");

  // Same items, clients and duration as the run alone, so the two results can be compared. Drive
  // sets new times, while seq goes on counting and keeps the request numbers unique.
  Tally loaded = Drive(ctx, items, conns, seconds, elapsed);
  out += "\"beside_idle_and_slow\":" + TallyJson(loaded, elapsed) + ",";
  snap("after_load");

  // Still held open: every idle connection answers again; every stalled one
  // is still open and unanswered.
  long idleAnswered = 0, slowOpen = 0;
  for (size_t i = 0; i < idle.size(); ++i) {
    // The letter j keeps these numbers apart from those sent when the connections were opened with
    // i.
    std::string q = ctx.tag + "j" + std::to_string(i);
    Reply r = idle[i]->RoundTrip(Get("/callback?merchantId=idle&requestId=" + q, ctx.port), dummy);
    if (r.got && r.body == "商户号：idle\n订单号：" + q) ++idleAnswered;
  }
  for (auto& c : slow) {
    char b;
    // Looks without waiting or consuming. An open connection with nothing to read gives EAGAIN; 0
    // would mean that the server closed it, and a byte that it answered.
    ssize_t n = recv(c->Fd(), &b, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++slowOpen;
  }
  // Destroying the Conn objects closes their sockets. The pause after it lets the server notice
  // and release them before the last snapshot.
  idle.clear();
  slow.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  snap("after_close");
  out += "\"idle_opened\":" + std::to_string(nIdle - idleFailed) +
         ",\"idle_failed\":" + std::to_string(idleFailed) +
         ",\"idle_answered_after\":" + std::to_string(idleAnswered) +
         ",\"slow_opened\":" + std::to_string(nSlow - slowFailed) +
         ",\"slow_failed\":" + std::to_string(slowFailed) +
         ",\"slow_still_open\":" + std::to_string(slowOpen) + "}";
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace

// Options start after the command, at argv[2], and are parsed before the command is looked at, so
// a bad option is reported first.
int main(int argc, char** argv) {
  if (argc < 2) Die("usage: loadgen mix|idle --port N --plan FILE ...");
  std::string cmd = argv[1];
  auto o = ParseOpts(argc, argv, 2);
  if (cmd == "mix") return Mix(o);
  if (cmd == "idle") return Idle(o);
  Die("unknown command " + cmd);
}
