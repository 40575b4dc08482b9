// The journal's bounds and its promises about what it acknowledged: each
// artefact cut to a cap, a queue bounded in bytes, a file bounded in size and
// its log folded back, lost entries counted and answered for, ids that never
// repeat, a file deleted under it noticed. Small budgets, temporary files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>

#include "journal/entry_json.hpp"
#include "journal/journal.hpp"
#include "journal/routes.hpp"
#include "journal/store.hpp"
#include "support/paths.hpp"
#include "support/pgcluster.hpp"
#include "utils/envelope.hpp"
#include "utils/json.hpp"

namespace {

using journal::Entry;
using journal::Journal;
using journal::JournalOptions;

Entry Small(std::string request_id) {
  Entry e;
  e.time_ms = 1'700'000'000'000;
  e.kind = "notification";
  e.route = "/notify";
  e.request_id = std::move(request_id);
  e.check = "good";
  e.reply = {200, "text/plain; charset=utf-8", "SUCCESS"};
  return e;
}

std::string Noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Printable and incompressible: the size on disk is the size recorded.
std::string Letters(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, 'a');
  for (char& c : out) c = static_cast<char>('a' + gen() % 26);
  return out;
}

std::string Captured(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

JournalOptions Options(const std::string& path) {
  JournalOptions o;
  o.path = path;
  return o;
}

const journal::Cut* CutOf(const Entry& e, const std::string& field) {
  for (const journal::Cut& c : e.cuts)
    if (c.field == field) return &c;
  return nullptr;
}

TEST(JournalBounds, ArtefactsKeepTheirHeadSizeAndHash) {
  testsupport::TempDir dir;
  JournalOptions o = Options(dir.Join("j.sqlite"));
  o.artefact_cap = 1000;
  o.mask = false;
  auto j = Journal::Open(o, nullptr);

  Entry e = Small(std::string(5000, 'R'));
  const std::string binary = Noise(200'000, 1);  // escapes to about four times its size
  std::string utf8;
  for (int i = 0; i < 1500; ++i) utf8 += "é";  // two bytes each
  e.notify_body = binary;
  e.answer = utf8;
  e.form = {{"a", "1"}, {"big", std::string(5000, 'x')}, {"after", "2"}};
  for (int i = 0; i < 100; ++i)
    e.console_lines.push_back("line " + std::to_string(i) + ": " + std::string(40, '-'));
  std::string lines;
  for (const std::string& l : e.console_lines) lines += (lines.empty() ? "" : "\n") + l;
  const Entry small = Small("R-small");

  std::int64_t id = j->Record(e);
  std::int64_t small_id = j->Record(small);
  j->Flush();

  Entry got;
  bool found = false;
  ASSERT_FALSE(j->Get(id, got, found));
  ASSERT_TRUE(found);
  struct Case {
    const char* field;
    std::size_t kept;       // bytes stored
    std::string whole;      // what was recorded
    std::string_view head;  // what is left
  };
  std::string form_text = "a=1\nbig=" + std::string(5000, 'x') + "\nafter=2";
  std::string kept_lines;
  for (const std::string& l : got.console_lines) kept_lines += (kept_lines.empty() ? "" : "\n") + l;
  const Case cases[] = {
      {"notify_body", got.notify_body.size(), binary, got.notify_body},
      {"answer", got.answer.size(), utf8, got.answer},
      {"console_lines", kept_lines.size(), lines, kept_lines},
  };
  for (const Case& c : cases) {
    const journal::Cut* cut = CutOf(got, c.field);
    ASSERT_NE(cut, nullptr) << c.field;
    EXPECT_EQ(cut->size, static_cast<std::int64_t>(c.whole.size())) << c.field;
    EXPECT_EQ(cut->sha256, utils::Sha256Hex(c.whole)) << c.field;
    EXPECT_LE(c.kept, 1000u) << c.field;
    EXPECT_GT(c.kept, 0u) << c.field;
    EXPECT_EQ(c.whole.substr(0, c.head.size()), c.head) << c.field;  // the head, unchanged
  }
  // Cut on a character: the head is whole "é"s.
  EXPECT_EQ(got.answer.size() % 2, 0u);
  // Stored as it takes room: a binary body as Base64, byte for byte, not
  // six times over in escapes.
  EXPECT_LE(journal::StoredSize(got.notify_body), 1000u);
  EXPECT_GT(got.notify_body.size(), 700u);
  // The form as one artefact: what fits, then the one that did not, cut.
  ASSERT_NE(CutOf(got, "form"), nullptr);
  EXPECT_EQ(CutOf(got, "form")->sha256, utils::Sha256Hex(form_text));
  ASSERT_EQ(got.form.size(), 2u);
  EXPECT_EQ(got.form[0], (journal::Pair{"a", "1"}));
  EXPECT_LT(got.form[1].second.size(), 1000u);
  // The summary's ids keep less.
  EXPECT_LE(got.request_id.size(), 1000u);
  EXPECT_NE(CutOf(got, "request_id"), nullptr);
  // The whole stored entry stays near the caps.
  EXPECT_LT(journal::EntryJson(got).size(), 10'000u);

  ASSERT_FALSE(j->Get(small_id, got, found));
  EXPECT_TRUE(got.cuts.empty());
  EXPECT_EQ(journal::EntryJson(got).find("\"cuts\""), std::string::npos);
}

// A store whose Append waits until released and fails while told to.
class TestStore final : public journal::Store {
 public:
  base::Error Append(const std::vector<Entry>& batch) override {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
    if (fail) return base::Error("disk full");
    appended += batch.size();
    ++batches;
    cv.notify_all();
    return {};
  }
  base::Error List(const journal::ListQuery&, std::vector<Entry>&) override { return {}; }
  base::Error Get(std::int64_t, Entry&, bool& found) override {
    found = false;
    return {};
  }
  base::Error Export(const std::function<void(const Entry&)>&) override { return {}; }
  base::Error Retain(std::size_t, std::int64_t) override { return {}; }
  std::int64_t LastId() override { return 0; }

  void Set(bool is_open, bool fails) {
    {
      std::lock_guard lock(mu);
      open = is_open;
      fail = fails;
    }
    cv.notify_all();
  }
  void WaitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return entered; });
  }

  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = true, fail = false;
  std::size_t appended = 0, batches = 0;  // entries and transactions written
};

TEST(JournalBounds, QueueIsBoundedInBytes) {
  auto store = std::make_unique<TestStore>();
  TestStore* gate = store.get();
  gate->Set(false, false);
  JournalOptions o;
  o.batch_max = 1;
  o.queue_bytes = 20'000;
  o.artefact_cap = 1 << 20;
  Journal j(std::move(store), o, nullptr);
  EXPECT_NE(j.Record(Small("held")), 0);
  gate->WaitEntered();  // the writer holds it; the rest waits in the queue
  Entry big = Small("big");
  big.answer = std::string(12'000, 'x');
  EXPECT_NE(j.Record(big), 0);
  EXPECT_EQ(j.Record(big), 0);  // would pass the byte budget, with room for entries
  EXPECT_EQ(j.Dropped(), 1u);
  EXPECT_NE(j.Record(Small("small")), 0);  // a small one still fits
  gate->Set(true, false);
  j.Flush();
  EXPECT_EQ(gate->appended, 3u);
  EXPECT_NE(j.Record(big), 0);  // room again once written
}

// The writer gathers entries for a transaction while the wait lasts (an
// hour here: a wait that does not end fails the test by its time-out), and
// whatever waits for the entries ends it.
JournalOptions Gathering() {
  JournalOptions o;
  o.gather = std::chrono::hours(1);
  return o;
}

TEST(JournalGather, ABurstIsOneTransactionAndAFlushEndsTheWait) {
  auto store = std::make_unique<TestStore>();
  TestStore* gate = store.get();
  JournalOptions o = Gathering();
  o.batch_max = 64;
  Journal j(std::move(store), o, nullptr);
  std::int64_t last = 0;
  for (int i = 0; i < 100; ++i) ASSERT_NE(last = j.Record(Small("burst")), 0);
  Entry got;
  bool found = false;
  ASSERT_FALSE(j.Get(last, got, found));
  EXPECT_TRUE(found);  // still gathered, and found
  j.Flush();
  EXPECT_EQ(gate->appended, 100u);
  // A full batch goes at once; the rest waits until the flush.
  EXPECT_EQ(gate->batches, 2u);
}

TEST(JournalGather, AQueueHalfFullIsWrittenWithoutWaiting) {
  struct Case {
    const char* name;
    std::size_t capacity, bytes;
    int entries;  // enough to fill half the queue, in entries or in bytes
    std::size_t answer;
  } cases[] = {
      {"entries", 8, 64 << 20, 4, 0},
      {"bytes", 4096, 60'000, 3, 10'000},
  };
  for (const Case& c : cases) {
    auto store = std::make_unique<TestStore>();
    TestStore* gate = store.get();
    JournalOptions o = Gathering();
    o.queue_capacity = c.capacity;
    o.queue_bytes = c.bytes;
    Journal j(std::move(store), o, nullptr);
    for (int i = 0; i < c.entries; ++i) {
      Entry e = Small("half");
      e.answer = std::string(c.answer, 'x');
      ASSERT_NE(j.Record(e), 0) << c.name;
    }
    std::unique_lock lock(gate->mu);
    EXPECT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(60), [&] {
      return gate->appended == static_cast<std::size_t>(c.entries);
    })) << c.name;
  }
}

TEST(JournalGather, AStopWritesWhatIsGathered) {
  auto store = std::make_unique<TestStore>();
  TestStore* gate = store.get();
  Journal j(std::move(store), Gathering(), nullptr);
  for (int i = 0; i < 5; ++i) ASSERT_NE(j.Record(Small("stop")), 0);
  EXPECT_FALSE(j.Close());
  EXPECT_EQ(gate->appended, 5u);
  EXPECT_EQ(gate->batches, 1u);
}

TEST(JournalBounds, FileStaysWithinItsSizeAndTheLogIsFolded) {
  // Entries of 15 KiB: the second limit is reached only after many batches
  // that were far below it.
  struct Case {
    const char* name;
    std::int64_t max_bytes;
    int entries, per_batch;
  } cases[] = {
      {"small limit", 256 << 10, 60, 10},
      {"limit reached late", 8 << 20, 1200, 100},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    const std::string path = dir.Join("j.sqlite");
    JournalOptions o = Options(path);
    o.max_bytes = c.max_bytes;
    o.artefact_cap = 16 << 10;
    o.checkpoint_every = std::chrono::milliseconds(0);
    auto j = Journal::Open(o, nullptr);
    std::int64_t last = 0;
    for (int i = 0; i < c.entries; ++i) {
      Entry e = Small("R" + std::to_string(i));
      e.answer = Letters(15 << 10, static_cast<unsigned>(i));
      last = j->Record(e);
      if (i % c.per_batch == c.per_batch - 1) j->Flush();  // several batches
    }
    j->Flush();
    std::vector<Entry> kept;
    journal::ListQuery all;
    all.limit = 1000;
    ASSERT_FALSE(j->List(all, kept)) << c.name;
    ASSERT_FALSE(kept.empty()) << c.name;
    EXPECT_EQ(kept.front().id, last) << c.name;  // the newest stays, the oldest went
    EXPECT_LT(kept.size(), static_cast<std::size_t>(c.max_bytes / (15 << 10) + 3)) << c.name;
    // Freed pages are reused: the file stays near its limit, the log empty.
    EXPECT_LT(std::filesystem::file_size(path), std::uintmax_t{2} * c.max_bytes) << c.name;
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(path + "-wal", ec), 0u) << c.name;
  }
}

TEST(JournalBounds, LostEntriesAreCountedAnsweredAndWarnedOncePerOutage) {
  auto store = std::make_unique<TestStore>();
  TestStore* gate = store.get();
  std::FILE* warn = std::tmpfile();
  JournalOptions o;
  o.outage_warn_every = std::chrono::milliseconds(0);
  Journal j(std::move(store), o, warn);

  gate->Set(true, true);
  std::int64_t a = j.Record(Small("a")), b = j.Record(Small("b"));
  ASSERT_NE(a, 0);  // acknowledged: the reply carries the id
  j.Flush();
  std::int64_t c = j.Record(Small("c"));
  j.Flush();
  EXPECT_EQ(j.Dropped(), 3u);
  for (std::int64_t id : {a, b, c}) {
    std::string why;
    EXPECT_TRUE(j.NotStored(id, why)) << id;
    EXPECT_NE(why.find("disk full"), std::string::npos) << why;
  }
  std::string why;
  EXPECT_FALSE(j.NotStored(c + 1, why));  // never handed out

  gate->Set(true, false);  // space is back
  std::int64_t d = j.Record(Small("d"));
  j.Flush();
  EXPECT_FALSE(j.NotStored(d, why));
  gate->Set(true, true);  // and gone again
  j.Record(Small("e"));
  j.Flush();
  EXPECT_EQ(j.Dropped(), 4u);

  std::string text = Captured(warn);
  std::fclose(warn);
  EXPECT_EQ(Count(text, "write failed: disk full"), 2u) << text;  // one per outage
  EXPECT_EQ(Count(text, "writing again; 3 entries were not stored"), 1u) << text;
}

// Opens the file, reserves ids and hands some out, and ends without writing
// them, as a killed console does; returns the last id handed out.
std::int64_t CrashAfterRecording(const std::string& path, int n) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    journal::OpenResult r = journal::OpenSqliteStore(path);
    // The writer never gets to write: its first Append waits for ever.
    struct Stuck final : journal::Store {
      explicit Stuck(std::unique_ptr<journal::Store> s) : real(std::move(s)) {}
      base::Error Append(const std::vector<Entry>&) override {
        for (;;) pause();
      }
      base::Error List(const journal::ListQuery& q, std::vector<Entry>& out) override {
        return real->List(q, out);
      }
      base::Error Get(std::int64_t id, Entry& out, bool& found) override {
        return real->Get(id, out, found);
      }
      base::Error Export(const std::function<void(const Entry&)>& each) override {
        return real->Export(each);
      }
      base::Error Retain(std::size_t keep, std::int64_t max) override {
        return real->Retain(keep, max);
      }
      std::int64_t LastId() override { return real->LastId(); }
      base::Error ReserveIds(std::int64_t floor, std::int64_t count, std::int64_t& mark) override {
        return real->ReserveIds(floor, count, mark);
      }
      std::unique_ptr<journal::Store> real;
    };
    std::int64_t last = 0;
    if (r.store) {
      auto* j = new Journal(std::make_unique<Stuck>(std::move(r.store)), JournalOptions{}, nullptr);
      for (int i = 0; i < n; ++i) last = j->Record(Small("lost"));
    }
    (void)!write(fds[1], &last, sizeof last);
    _exit(0);  // no destructor runs: nothing is flushed
  }
  close(fds[1]);
  std::int64_t last = -1;
  if (read(fds[0], &last, sizeof last) != sizeof last) last = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return last;
}

TEST(JournalBounds, IdsAreNeverHandedOutTwiceAfterACrash) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("j.sqlite");
  std::int64_t stored;
  {
    auto j = Journal::Open(Options(path), nullptr);
    stored = j->Record(Small("kept"));
  }
  std::int64_t lost = CrashAfterRecording(path, 5);
  ASSERT_GT(lost, stored);
  auto j = Journal::Open(Options(path), nullptr);
  ASSERT_TRUE(j->Enabled());
  std::int64_t next = j->Record(Small("after"));
  EXPECT_GT(next, lost);
  std::string why;
  EXPECT_TRUE(j->NotStored(lost, why));
  EXPECT_NE(why.find("previous run"), std::string::npos) << why;
  EXPECT_FALSE(j->NotStored(stored, why));
  // A clean stop gives the unused reservation back: the next run goes on
  // right after the last id, and a crash of that one still moves on.
  j.reset();
  EXPECT_EQ(CrashAfterRecording(path, 1), next + 1);
  EXPECT_GT(Journal::Open(Options(path), nullptr)->Record(Small("later")), next + 1);
}

TEST(JournalBounds, ConsolesSharingADatabaseNeverShareAnId) {
  testsupport::PgCluster& cluster = testsupport::PgCluster::Shared();
  ASSERT_EQ(cluster.Why(), "");
  const std::string url = cluster.NewDatabase();
  std::vector<std::int64_t> ids;
  {
    auto a = Journal::Open(Options(url), nullptr);
    auto b = Journal::Open(Options(url), nullptr);
    ASSERT_TRUE(a->Enabled() && b->Enabled());
    for (int i = 0; i < 3; ++i) {
      ids.push_back(a->Record(Small("a" + std::to_string(i))));
      ids.push_back(b->Record(Small("b" + std::to_string(i))));
    }
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  // Every one of them was stored: none lost to another's id.
  auto j = Journal::Open(Options(url), nullptr);
  std::vector<Entry> all;
  journal::ListQuery q;
  ASSERT_FALSE(j->List(q, all));
  EXPECT_EQ(all.size(), 6u);
  EXPECT_GT(j->Record(Small("later")), ids.back());
}

TEST(JournalBounds, ADeletedFileIsNoticedAndANewOneStarted) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("j.sqlite");
  std::FILE* warn = std::tmpfile();
  JournalOptions o = Options(path);
  o.identity_every = std::chrono::milliseconds(0);
  std::int64_t before, after;
  {
    auto j = Journal::Open(o, warn);
    before = j->Record(Small("before"));
    j->Flush();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    after = j->Record(Small("after"));
    j->Flush();
    EXPECT_TRUE(std::filesystem::exists(path));
    std::int64_t third = j->Record(Small("third"));
    j->Flush();
    EXPECT_GT(third, after);
  }
  std::string text = Captured(warn);
  std::fclose(warn);
  EXPECT_EQ(Count(text, "deleted or replaced"), 1u) << text;

  auto j = Journal::Open(Options(path), nullptr);
  Entry e;
  bool found = false;
  ASSERT_FALSE(j->Get(after, e, found));
  EXPECT_TRUE(found);  // written to the new file, not to the deleted one
  EXPECT_EQ(e.request_id, "after");
  // The new file continues the ids.
  EXPECT_GT(after, before);
  EXPECT_GT(j->Record(Small("next")), after);
}

web::ResponseWriter Get(web::ServeMux& mux, const std::string& path) {
  web::Request r;
  r.method = "GET";
  r.target = r.path = path;
  r.host = "127.0.0.1:8082";
  r.remote_addr = "127.0.0.1:50000";
  web::ResponseWriter w;
  mux.ServeHTTP(w, r);
  return w;
}

journal::Options Views() {
  journal::Options opts;
  opts.view_dir = testsupport::SourceDir() + "/src/velmora_onlinequickpay/view/journal";
  return opts;
}

TEST(JournalBoundsPages, LostEntryAnswersNotStored) {
  auto store = std::make_unique<TestStore>();
  store->Set(true, true);
  auto j = std::make_shared<Journal>(std::move(store), JournalOptions{}, nullptr);
  std::int64_t id = j->Record(Small("lost"));
  j->Flush();
  web::ServeMux mux;
  journal::RegisterRoutes(mux, j, Views());

  web::ResponseWriter api = Get(mux, "/journal/api/entries/" + std::to_string(id));
  EXPECT_EQ(api.Status(), 410);
  EXPECT_NE(api.Body().find("\"stored\":false"), std::string::npos) << api.Body();
  EXPECT_NE(api.Body().find("disk full"), std::string::npos) << api.Body();
  web::ResponseWriter page = Get(mux, "/journal/" + std::to_string(id));
  EXPECT_EQ(page.Status(), 410);
  EXPECT_NE(page.Body().find("未能保存"), std::string::npos);
  // An id never handed out is still unknown.
  EXPECT_EQ(Get(mux, "/journal/api/entries/" + std::to_string(id + 1)).Status(), 404);
  EXPECT_EQ(Get(mux, "/journal/api/entries").HeaderView().Get("X-Journal-Dropped"), "1");
  EXPECT_NE(Get(mux, "/journal/").Body().find("<strong>1</strong>"), std::string::npos);
}

TEST(JournalBoundsPages, ExportOfLargeEntriesIsWholeAndCutsAreShown) {
  testsupport::TempDir dir;
  JournalOptions o = Options(dir.Join("j.sqlite"));
  o.artefact_cap = 3 << 20;
  auto j = Journal::Open(o, nullptr);
  std::vector<std::string> answers;
  for (unsigned i = 0; i < 3; ++i) {
    Entry e = Small("R" + std::to_string(i));
    answers.push_back(Letters((3 << 19) + i, i));  // larger than any buffer on the way
    e.answer = answers.back();
    e.notify_body = Letters((4 << 20) + i, 10 + i);  // kept in part
    j->Record(e);
  }
  j->Flush();
  web::ServeMux mux;
  journal::RegisterRoutes(mux, j, Views());
  web::ResponseWriter ex = Get(mux, "/journal/export");
  ASSERT_EQ(ex.Status(), 200);
  const std::string& body = ex.Body();
  std::vector<std::string> lines;
  for (std::size_t p = 0, nl; (nl = body.find('\n', p)) != std::string::npos; p = nl + 1)
    lines.push_back(body.substr(p, nl - p));
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Entry e;
    ASSERT_FALSE(journal::ParseEntry(lines[i], e)) << i;
    EXPECT_EQ(e.answer, answers[i]) << i;
    ASSERT_NE(CutOf(e, "notify_body"), nullptr);
    EXPECT_EQ(CutOf(e, "notify_body")->size, (4 << 20) + static_cast<std::int64_t>(i));
  }

  web::ResponseWriter page = Get(mux, "/journal/1");
  ASSERT_EQ(page.Status(), 200);
  EXPECT_NE(page.Body().find("已截断"), std::string::npos);
  EXPECT_NE(page.Body().find(std::to_string(4 << 20) + " 字节"), std::string::npos);
  // A cut envelope is not replayed as if it were whole.
  web::Request r;
  r.method = "POST";
  r.target = r.path = "/journal/api/entries/1/replay";
  r.host = "127.0.0.1:8082";
  r.remote_addr = "127.0.0.1:50000";
  web::ResponseWriter replay;
  mux.ServeHTTP(replay, r);
  EXPECT_EQ(replay.Status(), 409);
  EXPECT_NE(replay.Body().find("only in part"), std::string::npos) << replay.Body();
}

TEST(JournalOptions, SizeSettingsFromEnvironment) {
  struct Case {
    const char *max_mb, *artefact_kb;
    std::int64_t max_bytes;
    std::size_t artefact_cap;
    std::size_t warnings;
  };
  const Case cases[] = {
      {nullptr, nullptr, std::int64_t{512} << 20, 64 << 10, 0},
      {"8", "4", std::int64_t{8} << 20, 4 << 10, 0},
      {"0", "-1", std::int64_t{512} << 20, 64 << 10, 2},
      {"lots", "9x", std::int64_t{512} << 20, 64 << 10, 2},
  };
  for (const Case& c : cases) {
    auto set = [](const char* name, const char* v) {
      if (v)
        setenv(name, v, 1);
      else
        unsetenv(name);
    };
    set("QUICKPAY_JOURNAL_MAX_MB", c.max_mb);
    set("QUICKPAY_JOURNAL_ARTEFACT_KB", c.artefact_kb);
    std::vector<std::string> warnings;
    JournalOptions o = journal::OptionsFromEnv(warnings);
    EXPECT_EQ(o.max_bytes, c.max_bytes) << (c.max_mb ? c.max_mb : "");
    EXPECT_EQ(o.artefact_cap, c.artefact_cap) << (c.artefact_kb ? c.artefact_kb : "");
    EXPECT_EQ(warnings.size(), c.warnings);
  }
  unsetenv("QUICKPAY_JOURNAL_MAX_MB");
  unsetenv("QUICKPAY_JOURNAL_ARTEFACT_KB");
}

}  // namespace
