// The unified search over a generated vory.db of 200,000 search rows (190,000 short clip and dictation
// rows, 10,000 files of 1 to 10 KB), beside the sqlite3 program running the same statements on the same
// file in the same run. 50 queries: two-term phrases, single words, single letters, words that are not
// there and FTS syntax. For each query, the statements the search ran (the substring lookup, and when it
// found fewer than 50 rows the narrative presence test, the narrative lookup and the full-text lookup)
// are run by sqlite3 with .timer on, and their real times summed; the run time of ours is the whole
// search_query call. Ours and sqlite3 alternate, five times per query, and the best of each counts.
// Then a writer thread takes the store's lock every millisecond during another pass; its longest wait
// is how long a search holds the lock.
//
//   build/default/bench/core/vory_search_bench [folder]   (default: a fresh temporary folder)

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "search/search.h"
#include "store/store.h"
#include "vory/testing/temp_dir.h"

namespace {

using namespace vory::core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// 4,000 pronounceable words from syllables, so the full-text index sees an ordinary vocabulary.
std::vector<std::string> vocabulary() {
  static constexpr std::array<const char*, 24> kSyllables = {"ka", "lo", "mi", "ne",  "ru",  "ta",  "ve",  "so",
                                                             "pi", "da", "ge", "fo",  "bu",  "ri",  "ze",  "wa",
                                                             "hu", "yo", "ce", "tri", "spa", "mon", "del", "qu"};
  std::mt19937 rng(11);
  std::vector<std::string> words;
  while (words.size() < 4000) {
    std::string w;
    const int n = 2 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) w += kSyllables[rng() % kSyllables.size()];
    words.push_back(w);
  }
  return words;
}

std::string words_text(std::mt19937& rng, const std::vector<std::string>& vocab, std::size_t bytes) {
  // Word choice skewed towards the front of the list, as ordinary text repeats its common words.
  std::string text;
  while (text.size() < bytes) {
    const std::size_t a = rng() % vocab.size(), b = rng() % vocab.size();
    text += vocab[std::min(a, b)];
    text += rng() % 12 == 0 ? ".\n" : " ";
  }
  return text;
}

void fill(Store& store, const std::vector<std::string>& vocab) {
  std::mt19937 rng(5);
  Store::Lock lock = store.lock();
  auto& db = lock.db();
  db.exec("BEGIN");
  const std::int64_t base = 1'773'014'400'000;
  for (int i = 0; i < 190'000; ++i) {
    const bool clip = i % 2 == 0;
    auto q = db.query(clip ? "INSERT INTO search_fts(source, ref, title, body, at_ms) VALUES('clip', ?1, ?2, ?3, ?4)"
                           : "INSERT INTO search_fts(source, ref, title, body, at_ms) VALUES('dictation', ?1, ?2, ?3, "
                             "?4)");
    q.bind(1, std::to_string(i / 2 + 1)).bind(2, clip ? "Firefox" : "Slack");
    q.bind(3, words_text(rng, vocab, 20 + rng() % 100))
        .bind(4, base - static_cast<std::int64_t>(rng() % 1'000'000'000));
    q.run();
  }
  for (int i = 0; i < 10'000; ++i) {
    auto q = db.query("INSERT INTO search_fts(source, ref, title, body, at_ms) VALUES('file', ?1, ?2, ?3, ?4)");
    const std::string name = fmt::format("notes-{}.txt", i);
    q.bind(1, "/home/u/Documents/" + name).bind(2, name);
    q.bind(3, words_text(rng, vocab, 1024 + rng() % (9 * 1024)));
    q.bind(4, base - static_cast<std::int64_t>(rng() % 1'000'000'000));
    q.run();
  }
  db.exec("COMMIT");
}

std::string sql_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The statements one search ran, with their parameters written in.
std::vector<std::string> statements_of(std::string_view query, std::size_t exact_hits) {
  const std::string trimmed(query);  // every query below is already trimmed
  std::vector<std::string> out;
  out.push_back(fmt::format(
      "SELECT source, ref, title, body, CAST(at_ms AS INTEGER) FROM search_fts WHERE body LIKE {0} ESCAPE '\\' OR "
      "title LIKE {0} ESCAPE '\\' ORDER BY CAST(at_ms AS INTEGER) DESC LIMIT 50;",
      sql_literal(like_pattern(trimmed))));
  if (exact_hits >= kSearchHitLimit) return out;
  out.push_back("SELECT count(*) FROM sqlite_master WHERE name='narrative_fts';");
  const std::optional<std::string> match = fts_match_expression(trimmed);
  if (!match) return out;
  out.push_back(fmt::format("SELECT * FROM narrative_fts WHERE narrative_fts MATCH {} LIMIT 50;", sql_literal(*match)));
  out.push_back(fmt::format(
      "SELECT source, ref, title, body, CAST(at_ms AS INTEGER) FROM search_fts WHERE search_fts MATCH {} ORDER BY "
      "bm25(search_fts) LIMIT 100;",
      sql_literal(*match)));
  return out;
}

// Runs the statements in one sqlite3 process with .timer on; the sum of their real times, in ms.
double sqlite3_ms(const fs::path& db, const fs::path& script_path, const std::vector<std::string>& statements) {
  {
    std::FILE* f = std::fopen(script_path.c_str(), "w");
    std::fputs(".timer on\n.output /dev/null\n", f);
    for (const std::string& s : statements) std::fprintf(f, "%s\n", s.c_str());
    std::fclose(f);
  }
  const std::string cmd = fmt::format("sqlite3 '{}' < '{}'", db.string(), script_path.string());
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  double total = 0;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    double real = 0;
    if (std::sscanf(line, "Run Time: real %lf", &real) == 1) total += real * 1000.0;
  }
  ::pclose(p);
  return total;
}

std::vector<std::string> queries(const std::vector<std::string>& vocab) {
  std::vector<std::string> q;
  std::mt19937 rng(23);
  for (int i = 0; i < 20; ++i) q.push_back(vocab[rng() % 400] + " " + vocab[rng() % 400]);  // two terms
  for (int i = 0; i < 10; ++i) q.push_back(vocab[rng() % vocab.size()]);                    // one word
  for (const char* letter : {"k", "m", "t", "z", "q"}) q.emplace_back(letter);              // one letter
  for (const char* rare : {"budget 2024", "zzqx", "Q3 final?", "invoice-17", "xylophone"}) q.emplace_back(rare);
  for (const char* hostile : {"\"", "spa*", "ka NEAR lo", "-mon", "^del", "\"ka\" OR \"lo\"", "!!!", "\xF0\x9F\x98\x80",
                              "50%_off", "C:\\temp"})
    q.emplace_back(hostile);
  return q;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<vory::testing::TempDir> temp;
  fs::path folder;
  if (argc > 1) {
    folder = argv[1];
    fs::create_directories(folder);
  } else {
    temp.emplace("vory-search-bench");
    folder = temp->path();
  }
  const fs::path db_path = folder / "vory.db";
  const std::vector<std::string> vocab = vocabulary();
  std::shared_ptr<Store> store = Store::open(db_path);
  // The running program adds the snapshot tables to the same file, narrative_fts among them, so the
  // narrative step runs as it does there.
  open_snapshot_store(folder);
  bool empty = false;
  {
    Store::Lock lock = store->lock();
    sql::Query count = lock.db().query("SELECT count(*) FROM search_fts");
    empty = count.step() && count.int64(0) == 0;
  }
  if (empty) {
    const auto t0 = Clock::now();
    fill(*store, vocab);
    std::printf("generated 200,000 rows in %.1f s (%.1f MiB)\n", ms_since(t0) / 1000.0,
                static_cast<double>(fs::file_size(db_path)) / (1 << 20));
  }

  const fs::path script = folder / "statements.sql";
  const std::vector<std::string> qs = queries(vocab);
  std::vector<double> ours, cli;
  int within = 0;
  std::size_t hits_total = 0;
  for (const std::string& q : qs) {
    // Best of five each, alternating, so the machine's other work weighs on both sides alike.
    double our_ms = 1e12, cli_ms = 1e12;
    std::vector<SearchHit> hits;
    for (int round = 0; round < kRounds; ++round) {
      const auto t0 = Clock::now();
      hits = search_query(*store, q);
      our_ms = std::min(our_ms, ms_since(t0));
      const std::size_t exact =
          static_cast<std::size_t>(std::count_if(hits.begin(), hits.end(), [](const SearchHit& h) { return h.exact; }));
      cli_ms = std::min(cli_ms, sqlite3_ms(db_path, script, statements_of(q, exact)));
    }
    const std::size_t exact =
        static_cast<std::size_t>(std::count_if(hits.begin(), hits.end(), [](const SearchHit& h) { return h.exact; }));
    ours.push_back(our_ms);
    cli.push_back(cli_ms);
    hits_total += hits.size();
    if (our_ms <= 1.1 * cli_ms) ++within;
    std::printf("%-26s hits %2zu exact %2zu  ours %8.2f ms  sqlite3 %8.2f ms  ratio %.2f\n",
                fmt::format("\"{}\"", q).c_str(), hits.size(), exact, our_ms, cli_ms, our_ms / cli_ms);
  }
  // A second pass with a writer that takes the lock every millisecond: its longest wait is how long a
  // search holds the lock. Apart from the timed pass, so the writer's turns cost the search nothing there.
  std::atomic<bool> stop{false};
  std::vector<double> waits;
  std::thread writer([&] {
    while (!stop) {
      const auto t0 = Clock::now();
      { Store::Lock lock = store->lock(); }
      waits.push_back(ms_since(t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<double> held;
  for (const std::string& q : qs) {
    const auto t0 = Clock::now();
    (void)search_query(*store, q);
    held.push_back(ms_since(t0));
  }
  stop = true;
  writer.join();

  // The single steps the reference figures name, timed by sqlite3 alone.
  const double like_alone = sqlite3_ms(db_path, script, {std::string(statements_of("zzqx", kSearchHitLimit).front())});
  const double two_term = sqlite3_ms(
      db_path, script,
      {fmt::format("SELECT source, ref, title, body, CAST(at_ms AS INTEGER) FROM search_fts WHERE search_fts MATCH {} "
                   "ORDER BY bm25(search_fts) LIMIT 100;",
                   sql_literal(*fts_match_expression(qs[0])))});
  const double one_letter = sqlite3_ms(
      db_path, script,
      {"SELECT source, ref, title, body, CAST(at_ms AS INTEGER) FROM search_fts WHERE search_fts MATCH '\"k\"*' "
       "ORDER BY bm25(search_fts) LIMIT 100;"});

  std::printf("\n50 queries, %zu hits in all\n", hits_total);
  std::printf("ours:    p50 %8.2f ms  p95 %8.2f ms\n", percentile(ours, 0.5), percentile(ours, 0.95));
  std::printf("sqlite3: p50 %8.2f ms  p95 %8.2f ms\n", percentile(cli, 0.5), percentile(cli, 0.95));
  std::printf("ratio of the p50s %.3f, of the p95s %.3f (target <= 1.1); %d of %zu queries within 1.1x\n",
              percentile(ours, 0.5) / percentile(cli, 0.5), percentile(ours, 0.95) / percentile(cli, 0.95), within,
              qs.size());
  std::printf(
      "store lock: held for the whole search (p50 %.1f ms, longest %.1f ms); a writer taking it every "
      "millisecond meanwhile waited at most %.1f ms, p99 %.2f ms (%zu takes)\n",
      percentile(held, 0.5), percentile(held, 1.0), percentile(waits, 1.0), percentile(waits, 0.99), waits.size());
  std::printf("sqlite3 alone: LIKE step %.1f ms, two-term MATCH %.1f ms, one-letter prefix MATCH %.1f ms\n", like_alone,
              two_term, one_letter);
  return 0;
}
