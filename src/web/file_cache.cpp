/*
 * Each thread keeps its own short list of open descriptors, so lookups take no lock; threads share
 * only an atomic count that bounds the total. Kept returns a descriptor if a fresh stat still
 * matches and otherwise drops the entry, after which Keep can take over a newly opened one.
 */
#include "web/file_cache.hpp"

#include <atomic>
#include <vector>

namespace web::files {
namespace {

// A few files per thread (the pages, their shared parts, the styles and
// scripts), and a bound on the whole process however many threads serve.
constexpr std::size_t kPerThread = 16;
constexpr int kProcessBudget = 512;
std::atomic<int> kept_total{0};

// Change time also catches a rewrite whose modification time was set back afterwards.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

struct Entry {
  std::string path;
  Fd fd;
  struct stat st {};
};

class ThreadCache {
 public:
  ~ThreadCache() { kept_total -= static_cast<int>(entries_.size()); }

  int Find(const std::string& path, struct stat& st) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      Entry& e = entries_[i];
      if (e.path != path) continue;
      struct stat now {};
      if (::stat(path.c_str(), &now) == 0 && SameFile(now, e.st)) {
        st = now;
        return e.fd.get();
      }
      // Gone or changed: the next open decides.
      Drop(i);
      return -1;
    }
    return -1;
  }

  int Add(const std::string& path, Fd& fd, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return -1;
    // Dropping the old entry first keeps each path in the list at most once; Find stops at the
    // first match.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].path == path) {
        Drop(i);
        break;
      }
    }
    if (entries_.size() >= kPerThread) {
      // The oldest goes.
      Drop(0);
    }
    // fetch_add gives the count before this entry: 511 takes the last slot, 512 is refused and
    // undone. fd is moved only after this, so a refusal leaves it with the caller.
    if (kept_total.fetch_add(1) >= kProcessBudget) {
      --kept_total;
      return -1;
    }
    entries_.push_back({path, std::move(fd), st});
    return entries_.back().fd.get();
  }

 private:
  void Drop(std::size_t i) {
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    --kept_total;
  }

  std::vector<Entry> entries_;
};

ThreadCache& Cache() {
  thread_local ThreadCache cache;
  return cache;
}

}  // namespace

int Kept(const std::string& path, struct stat& st) { return Cache().Find(path, st); }

int Keep(const std::string& path, Fd& fd, const struct stat& st) {
  return Cache().Add(path, fd, st);
}

}  // namespace web::files
