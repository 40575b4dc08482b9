#include "journal/sqlite_checkpointer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>

namespace journal::sql {

base::Error Checkpointer::Start(const std::string& path, Db& writer) {
  Stop();
  if (base::Error err = conn_.Open(path, false)) return err;
  db_fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The checkpoint syncs the log before it copies and the file after, as
  // the writer's own did.
  (void)conn_.Exec("PRAGMA synchronous=NORMAL");
  std::int64_t page = 4096;
  {
    Stmt s;
    if (!s.Prepare(conn_, "PRAGMA page_size") && s.Step() == SQLITE_ROW && s.Int(0) > 0)
      page = s.Int(0);
  }
  every_ = static_cast<int>(std::max<std::int64_t>(1, every_bytes_ / page));
  cap_ = static_cast<int>(std::max<std::int64_t>(1, cap_bytes_ / page));
  {
    std::lock_guard lock(mu_);
    stop_ = false;
    pages_ = asked_at_ = 0;
    begun_ = done_ = asked_;
  }
  writer_ = &writer;
  // The hook replaces the writer's automatic checkpoints.
  sqlite3_wal_hook(writer.get(), &Checkpointer::OnCommit, this);
  thread_ = std::thread([this] { Loop(); });
  return {};
}

void Checkpointer::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  if (writer_ && writer_->get()) sqlite3_wal_hook(writer_->get(), nullptr, nullptr);
  writer_ = nullptr;
  conn_.Close();
  if (db_fd_ >= 0) ::close(db_fd_);
  db_fd_ = -1;
}

int Checkpointer::OnCommit(void* self, sqlite3*, const char*, int pages) {
  auto* c = static_cast<Checkpointer*>(self);
  std::unique_lock lock(c->mu_);
  c->pages_ = pages;
  if (pages < c->asked_at_) c->asked_at_ = 0;  // the log started over
  if (pages - c->asked_at_ >= c->every_) c->Ask(lock);
  return SQLITE_OK;
}

void Checkpointer::Ask(std::unique_lock<std::mutex>&) {
  asked_at_ = pages_;
  ++asked_;
  cv_.notify_all();
}

void Checkpointer::BeforeWrite() {
  std::unique_lock lock(mu_);
  if (pages_ < cap_ || stop_) return;
  Ask(lock);
  const std::uint64_t target = asked_;
  cv_.wait_for(lock, kWaitAtMost, [&] { return done_ >= target || stop_; });
}

void Checkpointer::FoldNow() {
  std::unique_lock lock(mu_);
  if (!thread_.joinable() || stop_) return;
  Ask(lock);
  const std::uint64_t target = asked_;
  cv_.wait_for(lock, kWaitAtMost, [&] { return done_ >= target || stop_; });
}

void Checkpointer::Loop() {
  pthread_setname_np(pthread_self(), "journal-fold");
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || asked_ > begun_; });
    if (stop_) return;
    begun_ = asked_;
    lock.unlock();
    // A failure (busy, a full disk) leaves the log longer until the next.
    int log = 0;
    (void)sqlite3_wal_checkpoint_v2(conn_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, nullptr);
    // SQLite syncs the file only after a checkpoint that leaves nothing of
    // the log behind, which none does while the writer appends: the copied
    // pages would pile up for the one the writer waits for. Synced here,
    // each time, that one finds little left to sync.
    if (log > 0 && db_fd_ >= 0) (void)::fdatasync(db_fd_);
    lock.lock();
    done_ = begun_;
    cv_.notify_all();
  }
}

}  // namespace journal::sql
