#pragma once
// Folds a WAL file back into its database on a thread and a connection of
// its own, so that the connection that writes never waits for the disk's
// syncs: the writer only reports how long the log has grown.
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "journal/sqlite.hpp"

namespace journal::sql {

class Checkpointer {
 public:
  // A PASSIVE checkpoint is asked for every `every` bytes the log grows;
  // past `cap` bytes the writer waits for one (see BeforeWrite).
  Checkpointer(std::int64_t every, std::int64_t cap) : every_bytes_(every), cap_bytes_(cap) {}
  ~Checkpointer() { Stop(); }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Opens its connection to path and takes over the writer's checkpoints
  // (its automatic ones end). On failure the writer keeps checkpointing
  // itself as before.
  base::Error Start(const std::string& path, Db& writer);
  // Joins the thread and closes its connection; the writer's automatic
  // checkpoints come back. A checkpoint under way is finished first.
  void Stop();
  bool running() const { return thread_.joinable(); }

  // The writer, before a transaction: while another connection folds the log
  // in, the writer appending meanwhile keeps it from ever being fully folded,
  // and SQLite starts the log over only when it is. So once the log is past
  // the cap the writer pauses for one checkpoint (bounded in time); below it,
  // it never waits.
  void BeforeWrite();
  // Asks for a checkpoint and waits (bounded) until one begun after this
  // call has ended.
  void FoldNow();

 private:
  static int OnCommit(void* self, sqlite3* db, const char* name, int pages);
  void Ask(std::unique_lock<std::mutex>& lock);
  void Loop();

  const std::int64_t every_bytes_, cap_bytes_;
  int every_ = 1, cap_ = 1;  // in the file's pages
  Db conn_;
  int db_fd_ = -1;
  Db* writer_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  int pages_ = 0;            // in the log after the writer's last commit
  int asked_at_ = 0;         // pages_ when a checkpoint was last asked for
  std::uint64_t asked_ = 0;  // checkpoints asked for
  std::uint64_t begun_ = 0;  // asked for when the running (or last) one began
  std::uint64_t done_ = 0;   // asked for when the last one began, once it ended
  static constexpr std::chrono::seconds kWaitAtMost{2};
};

}  // namespace journal::sql
