// What recording costs the request that records (masking, the summary, the
// queue), and how fast the writer stores batches.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "journal/entry_json.hpp"
#include "journal/journal.hpp"
#include "journal/mask.hpp"
#include "journal/store.hpp"

namespace {

// A filled-in payment exchange as sample input. The same card, identity and phone numbers appear
// in the form, the record and the signing text, so masking meets them in each of these shapes.
journal::Entry OrderEntry() {
  journal::Entry e;
  e.kind = "exchange";
  e.route = "/order";
  e.gateway_url = "https://gw.example.com/onlinePay/order";
  e.form = {{"merchantId", "890000593"},     {"requestId", "20240611093015123456"},
            {"orderAmount", "1280"},         {"payerName", "张三"},
            {"idNum", "110101199003071234"}, {"bankCardNum", "6222021234567890123"},
            {"phoneNum", "13800138000"},     {"paymentModeCode", "PROTOCOL"}};
  e.record_json = R"({"merchantId":"890000593","orderAmount":"1280","orderCurrency":"CNY",)"
                  R"("requestId":"20240611093015123456","payer":{"name":"张三","idType":"IDCARD",)"
                  R"("idNum":"110101199003071234","bankCardNum":"6222021234567890123",)"
                  R"("phoneNum":"13800138000","email":"zhangsan@example.com","nationality":""},)"
                  R"("hmac":")" +
                  std::string(344, 'A') + R"("})";
  e.signing_text = "6222021234567890123#IDCARD#110101199003071234#张三#13800138000#890000593#1280#";
  // 344 characters is the Base64 length of 256 bytes: 86 groups of four.
  e.hmac = std::string(344, 'A');
  e.encrypt_key = std::string(344, 'B');
  e.answer = R"({"merchantId":"890000593","requestId":"20240611093015123456",)"
             R"("paymentOrderId":"PO1","status":"SUCCESS","hmac":")" +
             std::string(344, 'C') + R"("})";
  e.answer_signing_text = "890000593#PO1#20240611093015123456#SUCCESS#";
  e.check = "good";
  e.steps = {{"sign", 900, ""}, {"encrypt", 200, ""}, {"post", 30000, ""}, {"verify", 500, ""}};
  e.console_lines = {"请求成功: SUCCESS"};
  // Repeats the answer inside the reply, so e.answer must be filled before this line.
  e.reply = {200, "text/plain; charset=utf-8", "请求成功:SUCCESS\nresponse:" + e.answer};
  return e;
}

// MaskEntry changes the entry in place, so each pass masks a new copy; a second run on the same
// entry would meet masked values. The figure therefore includes copying the entry.
void BM_MaskEntry(benchmark::State& state) {
  const journal::Entry proto = OrderEntry();
  for (auto _ : state) {
    journal::Entry e = proto;
    journal::MaskEntry(e);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_MaskEntry);

// The stored document of a masked entry, the larger part of the writer's own
// work per entry.
void BM_EntryJson(benchmark::State& state) {
  journal::Entry e = OrderEntry();
  journal::MaskEntry(e);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string doc = journal::EntryJson(e);
    bytes = doc.size();
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EntryJson);

// The process id keeps two runs at the same time apart. Within one process the path is the same on
// each call, so a benchmark must remove its database before the next one starts.
std::string TempPath() {
  return (std::filesystem::temp_directory_path() /
          ("bench-journal-" + std::to_string(::getpid()) + ".sqlite"))
      .string();
}

// SQLite in WAL mode keeps two more files beside the database. Removing a file that does not exist
// is no error, so leftovers in any combination are handled.
void RemoveDb(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

// The caller's side only: the writer runs on its own thread meanwhile.
void BM_Record(benchmark::State& state) {
  std::string path = TempPath();
  {
    journal::JournalOptions o;
    o.path = path;
    // Room for about a million entries (1048576), as the loop can add entries faster than the
    // writer stores them.
    o.queue_capacity = 1u << 20;
    auto j = journal::Journal::Open(o, nullptr);
    const journal::Entry proto = OrderEntry();
    for (auto _ : state) benchmark::DoNotOptimize(j->Record(proto));
    // Shows whether the queue overflowed: above zero, part of the timed calls dropped their entry
    // instead of queuing it.
    state.counters["dropped"] = static_cast<double>(j->Dropped());
  }
  // Comes after the inner block, whose end destroys the journal, so the files are not removed
  // under an open database.
  RemoveDb(path);
}
BENCHMARK(BM_Record);

// Entries written per second, retention included, when the writer keeps up:
// to a SQLite file, or to the PostgreSQL database named by BENCH_JOURNAL_PG
// (a postgresql:// URL; the run is skipped without it).
void RecordAndFlush(benchmark::State& state, const std::string& path) {
  {
    journal::JournalOptions o;
    o.path = path;
    o.max_entries = 10000;
    auto j = journal::Journal::Open(o, nullptr);
    const journal::Entry proto = OrderEntry();
    const int batch = static_cast<int>(state.range(0));
    for (auto _ : state) {
      for (int i = 0; i < batch; ++i) j->Record(proto);
      j->Flush();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["dropped"] = static_cast<double>(j->Dropped());
    state.counters["write_errors"] = static_cast<double>(j->WriteErrors());
  }
}

void BM_RecordAndFlush(benchmark::State& state) {
  std::string path = TempPath();
  RecordAndFlush(state, path);
  RemoveDb(path);
}
BENCHMARK(BM_RecordAndFlush)->Arg(1)->Arg(256)->UseRealTime();

void BM_RecordAndFlushPg(benchmark::State& state) {
  const char* url = std::getenv("BENCH_JOURNAL_PG");
  if (url == nullptr || *url == '\0') {
    state.SkipWithError("BENCH_JOURNAL_PG is not set");
    return;
  }
  RecordAndFlush(state, url);
}
BENCHMARK(BM_RecordAndFlushPg)->Arg(1)->Arg(256)->UseRealTime();

// The writer thread's own work: batches of 256 masked entries stored, with
// the retention that follows each, without the queue in between.
void StoreAppend(benchmark::State& state, journal::Store& store) {
  journal::Entry proto = OrderEntry();
  journal::MaskEntry(proto);
  std::vector<journal::Entry> batch(256, proto);
  std::int64_t id = store.LastId();
  for (auto _ : state) {
    for (journal::Entry& e : batch) e.id = ++id;
    base::Error retain;
    if (base::Error err = store.AppendRetaining(batch, 10000, std::int64_t{512} << 20, retain)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.size()));
}

void BM_StoreAppendSqlite(benchmark::State& state) {
  std::string path = TempPath();
  {
    journal::OpenResult r = journal::OpenSqliteStore(path);
    if (!r.store) {
      state.SkipWithError(r.warning.c_str());
      return;
    }
    StoreAppend(state, *r.store);
  }
  RemoveDb(path);
}
BENCHMARK(BM_StoreAppendSqlite)->UseRealTime();

void BM_StoreAppendPg(benchmark::State& state) {
  const char* url = std::getenv("BENCH_JOURNAL_PG");
  if (url == nullptr || *url == '\0') {
    state.SkipWithError("BENCH_JOURNAL_PG is not set");
    return;
  }
  journal::OpenResult r = journal::OpenPgStore(url);
  if (!r.store) {
    state.SkipWithError(r.warning.c_str());
    return;
  }
  StoreAppend(state, *r.store);
}
BENCHMARK(BM_StoreAppendPg)->UseRealTime();

// The threads of this process now.
std::set<int> Tasks() {
  std::set<int> out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* ent = ::readdir(d))
      if (ent->d_name[0] != '.') out.insert(std::atoi(ent->d_name));
    ::closedir(d);
  }
  return out;
}

struct TaskCpu {
  double user_s = 0, sys_s = 0;  // from stat, in clock ticks
  double run_s = 0;              // from schedstat, in nanoseconds: the finer figure
};

TaskCpu CpuOf(const std::set<int>& tids) {
  TaskCpu sum;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (int tid : tids) {
    std::string dir = "/proc/self/task/" + std::to_string(tid);
    if (std::FILE* f = std::fopen((dir + "/stat").c_str(), "r")) {
      char buf[1024];
      std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      buf[n] = '\0';
      std::fclose(f);
      // Past the name in parentheses: state is field 3, utime 14, stime 15.
      if (const char* p = std::strrchr(buf, ')')) {
        unsigned long long utime = 0, stime = 0;
        if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                        &stime) == 2) {
          sum.user_s += static_cast<double>(utime) / tick;
          sum.sys_s += static_cast<double>(stime) / tick;
        }
      }
    }
    if (std::FILE* f = std::fopen((dir + "/schedstat").c_str(), "r")) {
      unsigned long long ns = 0;
      if (std::fscanf(f, "%llu", &ns) == 1) sum.run_s += static_cast<double>(ns) / 1e9;
      std::fclose(f);
    }
  }
  return sum;
}

// The writer's CPU per entry under a steady load, as the console's workers
// make it: state.range(0) threads record realistic entries at state.range(1)
// entries per second in all, for 3 s, into a file already holding its
// 10000 entries (so each batch also deletes); the writer gathers entries for
// state.range(2) microseconds (-1: the default). The journal's own threads
// (its writer and the store's checkpointer) are timed from /proc.
void BM_WriterCpu(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const double rate = static_cast<double>(state.range(1));
  constexpr double kSeconds = 3;
  std::string path = TempPath();
  for (auto _ : state) {
    journal::JournalOptions o;
    o.path = path;
    if (state.range(2) >= 0) o.gather = std::chrono::microseconds(state.range(2));
    const std::set<int> before = Tasks();
    auto j = journal::Journal::Open(o, nullptr);
    std::set<int> own;
    for (int tid : Tasks())
      if (!before.count(tid)) own.insert(tid);
    const journal::Entry proto = OrderEntry();
    for (int i = 0; i < 10000; ++i) {
      j->Record(proto);
      if (i % 1000 == 999) j->Flush();
    }
    j->Flush();
    const TaskCpu start = CpuOf(own);
    const auto t0 = std::chrono::steady_clock::now();
    const int per_thread = static_cast<int>(rate * kSeconds / threads);
    const auto period = std::chrono::duration<double>(threads / rate);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        // Spread over the period, so that the threads do not record in step.
        auto next = t0 + period * (static_cast<double>(t) / threads);
        for (int i = 0; i < per_thread; ++i) {
          std::this_thread::sleep_until(
              std::chrono::time_point_cast<std::chrono::steady_clock::duration>(next));
          j->Record(proto);
          next += period;
        }
      });
    for (std::thread& t : pool) t.join();
    j->Flush();
    const TaskCpu end = CpuOf(own);
    const double n = static_cast<double>(per_thread) * threads;
    state.counters["entries"] = n;
    state.counters["dropped"] = static_cast<double>(j->Dropped());
    state.counters["user_us"] = (end.user_s - start.user_s) / n * 1e6;
    state.counters["sys_us"] = (end.sys_s - start.sys_s) / n * 1e6;
    state.counters["cpu_us"] = (end.run_s - start.run_s) / n * 1e6;
    j.reset();
    RemoveDb(path);
  }
}
BENCHMARK(BM_WriterCpu)
    ->ArgsProduct({{7}, {1300, 5000}, {-1}})
    ->Args({4, 10000, -1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The writer's instructions per entry, for valgrind --tool=callgrind
// --separate-threads=yes (the writer thread's total over 30000): bursts of
// 100 entries, each written before the next is recorded; past the first
// 10000 every batch also deletes.
void BM_WriterBursts(benchmark::State& state) {
  std::string path = TempPath();
  for (auto _ : state) {
    journal::JournalOptions o;
    o.path = path;
    auto j = journal::Journal::Open(o, nullptr);
    const journal::Entry proto = OrderEntry();
    for (int i = 0; i < 30000; ++i) {
      j->Record(proto);
      if (i % 100 == 99) j->Flush();
    }
    j.reset();
    RemoveDb(path);
  }
}
BENCHMARK(BM_WriterBursts)->Iterations(1)->Unit(benchmark::kMillisecond);

// What the writer's gathering time buys.
BENCHMARK(BM_WriterCpu)
    ->Name("BM_WriterCpuGather")
    ->ArgsProduct({{7}, {1300, 5000, 10000}, {0, 500, 1000, 2000, 5000}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
