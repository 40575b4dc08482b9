#include "web/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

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
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  ~Env() {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }

  static constexpr const char* kNames[] = {"QUICKPAY_API_BASE", "QUICKPAY_PFX_PASSWORD",
                                           "QUICKPAY_ALLOWED_HOSTS", "QUICKPAY_MAX_INFLIGHT_MB",
                                           "QUICKPAY_READ_TIMEOUT_S"};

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

}  // namespace
