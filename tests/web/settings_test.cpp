/*
 * Exercises how the web settings are read from the process environment: which complaints an origin
 * draws, which counts are accepted, what defaults and warnings replace bad values, and how file
 * descriptors are shared between calls and the rest. Tests that call ReadSettings first hold an
 * Env, which clears the variables, then set just what the case needs; its destructor puts the old
 * values back before the next case. The environment and the open-file limit belong to the whole
 * process, so nothing else may read or change them concurrently.
 */
#include "web/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(Settings, HttpsOriginProblems) {
  struct Case {
    const char* value;  // nullptr: unset
    std::vector<std::string> problems;
  } cases[] = {
      {"https://gateway.example.com", {}},
      {"https://127.0.0.1:9443", {}},
      {nullptr, {"is not set"}},
      {"", {"is empty"}},
      {"http://gateway.example.com", {"does not start with https://"}},
      {"gateway.example.com", {"does not start with https://"}},
      {"https://gateway.example.com/", {"ends with a slash"}},
      {"https://gateway.example.com/api", {"carries a path (/api)"}},
      {"https://gateway.example.com/api/", {"carries a path (/api/)", "ends with a slash"}},
      {"https://gateway.example.com?x=1", {"carries a query or fragment"}},
      {"http://g.example/p?q",
       {"does not start with https://", "carries a path (/p)", "carries a query or fragment"}},
      {"https://", {"names no host"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(web::HttpsOriginProblems(c.value), c.problems);
  }
}

TEST(Settings, ParseCount) {
  std::size_t n = 7;
  EXPECT_TRUE(web::ParseCount("256", n));
  EXPECT_EQ(n, 256u);
  // Zero is refused along with signs, leading spaces and trailing letters, and the last value is
  // beyond what 64 bits hold. What n holds after a refusal is not checked.
  for (const char* bad : {"", "0", "-1", "12x", " 5", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(web::ParseCount(bad, n));
  }
  EXPECT_FALSE(web::ParseCount(nullptr, n));
}

// Sets the console's variables for its life and puts back what was there.
class Env {
 public:
  Env() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      // Copied before the unsetenv, since the pointer getenv returns need not outlive a change to
      // the environment. An absent variable is kept as nullopt, so that it is not restored as an
      // empty one.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  ~Env() {
    // Entry i of saved_ belongs to kNames[i], because the constructor pushes one entry per name in
    // that order.
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }

  // Any variable a case sets must be listed here, or it would stay set for the cases after it.
  static constexpr const char* kNames[] = {"QUICKPAY_API_BASE",       "QUICKPAY_PFX_PASSWORD",
                                           "QUICKPAY_ALLOWED_HOSTS",  "QUICKPAY_MAX_INFLIGHT_MB",
                                           "QUICKPAY_READ_TIMEOUT_S", "QUICKPAY_MAX_CALLS",
                                           "QUICKPAY_CALL_TIMEOUT_S"};

 private:
  std::vector<std::optional<std::string>> saved_;
};

// Each setting read as it is, or its default with one warning line; the
// working directory with them.
TEST(Settings, ReadSettings) {
  using Opt = std::optional<std::string>;
  const std::string hint =
      "; it should hold the gateway's HTTPS origin, e.g. "
      "https://gateway.example.com";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    // Optional, so that a variable set to the empty string can be told from one that is unset.
    Opt api_base, pfx_password, allowed_hosts;
    std::size_t max_inflight_mb, read_timeout_s;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"unset",
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       256,
       60,
       {"QUICKPAY_API_BASE is not set" + hint,
        "QUICKPAY_PFX_PASSWORD is not set; every operation needs the key store's password"}},
      {"malformed",
       {{"QUICKPAY_API_BASE", "http://g.example/"},
        {"QUICKPAY_PFX_PASSWORD", ""},
        {"QUICKPAY_MAX_INFLIGHT_MB", "0"},
        {"QUICKPAY_READ_TIMEOUT_S", "5s"}},
       "http://g.example/",
       "",  // set but empty is not unset
       std::nullopt,
       256,
       60,
       {"QUICKPAY_API_BASE does not start with https://" + hint,
        "QUICKPAY_API_BASE ends with a slash" + hint,
        "QUICKPAY_MAX_INFLIGHT_MB is not a positive whole number; using 256",
        "QUICKPAY_READ_TIMEOUT_S is not a positive whole number; using 60"}},
      {"all set",
       {{"QUICKPAY_API_BASE", "https://gateway.example.com"},
        {"QUICKPAY_PFX_PASSWORD", "123456"},
        {"QUICKPAY_ALLOWED_HOSTS", "a.example,b.example"},
        {"QUICKPAY_MAX_INFLIGHT_MB", "8"},
        {"QUICKPAY_READ_TIMEOUT_S", "3"}},
       "https://gateway.example.com",
       "123456",
       "a.example,b.example",
       8,
       3,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the setenv calls, as its constructor clears the variables.
    Env env;
    for (const auto& [name, value] : c.env) setenv(name, value, 1);
    std::vector<std::string> warnings;
    web::Settings s = web::ReadSettings(warnings);
    EXPECT_EQ(s.api_base, c.api_base);
    EXPECT_EQ(s.pfx_password, c.pfx_password);
    EXPECT_EQ(s.allowed_hosts, c.allowed_hosts);
    EXPECT_EQ(s.max_inflight_mb, c.max_inflight_mb);
    EXPECT_EQ(s.read_timeout_s, c.read_timeout_s);
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(s.workdir, std::filesystem::current_path().string());
    EXPECT_FALSE(s.workdir_error);
  }
}

// The calls in flight leave a reserve of descriptors for everything else:
// by default they share what the open-file limit leaves at two each; more
// than that, asked for, is warned about at start.
TEST(Settings, CallsFollowTheOpenFileLimit) {
  struct Case {
    std::size_t open_files, reserve, calls;
  } cases[] = {
      {20000, 5000, 7500},  // a quarter kept
      {1024, 256, 384},     // at least 256 kept
      {256, 128, 64},       // half of a low limit
      {1u << 20, 1u << 18, web::DescriptorBudget::kMaxDefaultCalls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open_files);
    const web::DescriptorBudget b = web::DescriptorBudget::For(c.open_files);
    EXPECT_EQ(b.reserve, c.reserve);
    EXPECT_EQ(b.DefaultMaxCalls(), c.calls);
    // The default sits within the budget even at its edge: for 1024 files, 384 calls take 768
    // descriptors, and with the 256 kept that is exactly 1024.
    EXPECT_TRUE(b.Fits(c.calls));
  }

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The soft limit cannot be set above the hard one. Skipping here leaves no changed limit behind.
  if (saved.rlim_max < 1024) GTEST_SKIP() << "the hard open-file limit is below 1024";
  // Starting from a copy keeps the hard limit as it was, so an unprivileged process can raise the
  // soft one again at the end.
  rlimit low = saved;
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // 1000 calls at two descriptors each need 2000, and with the 256 kept that is 2256, over the
  // limit of 1024.
  const std::string tooMany =
      "the open-file limit (1024) is too low for 1000 calls in flight (QUICKPAY_MAX_CALLS): they "
      "need 2000 descriptors and 256 are kept for pages, files and notifications; raise it "
      "(ulimit -n) or lower QUICKPAY_MAX_CALLS";
  struct Read {
    const char* max_calls;  // nullptr: unset
    const char* timeout;
    std::size_t calls, timeout_s;
    std::vector<std::string> warnings;
  } reads[] = {
      {nullptr, nullptr, 384, 300, {}},
      {"384", "1", 384, 1, {}},
      {"1000",
       "0",
       1000,
       300,
       {"QUICKPAY_CALL_TIMEOUT_S is not a positive whole number; using 300", tooMany}},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.max_calls ? r.max_calls : "(unset)");
    Env env;
    // A valid origin and a password keep their own warnings out of the lists compared below.
    setenv("QUICKPAY_API_BASE", "https://gateway.example.com", 1);
    setenv("QUICKPAY_PFX_PASSWORD", "x", 1);
    if (r.max_calls) setenv("QUICKPAY_MAX_CALLS", r.max_calls, 1);
    if (r.timeout) setenv("QUICKPAY_CALL_TIMEOUT_S", r.timeout, 1);
    std::vector<std::string> warnings;
    web::Settings s = web::ReadSettings(warnings);
    EXPECT_EQ(s.max_calls, r.calls);
    EXPECT_EQ(s.call_timeout_s, r.timeout_s);
    EXPECT_EQ(warnings, r.warnings);
  }
  // The loop uses EXPECT rather than ASSERT, so a failed check does not return before the limit is
  // restored.
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
