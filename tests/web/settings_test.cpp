#include "web/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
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
  void Set(const char* name, const char* value) { setenv(name, value, 1); }

  static constexpr const char* kNames[] = {"QUICKPAY_API_BASE", "QUICKPAY_PFX_PASSWORD",
                                           "QUICKPAY_ALLOWED_HOSTS", "QUICKPAY_MAX_INFLIGHT_MB",
                                           "QUICKPAY_READ_TIMEOUT_S"};

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST(Settings, ReadSettingsWarnsAndKeepsDefaults) {
  {
    Env env;
    std::vector<std::string> warnings;
    web::Settings s = web::ReadSettings(warnings);
    EXPECT_FALSE(s.api_base);
    EXPECT_FALSE(s.pfx_password);
    EXPECT_FALSE(s.allowed_hosts);
    EXPECT_EQ(s.max_inflight_mb, 256u);
    EXPECT_EQ(s.read_timeout_s, 60u);
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "QUICKPAY_API_BASE is not set; it should hold the gateway's HTTPS origin, e.g. "
                  "https://gateway.example.com",
                  "QUICKPAY_PFX_PASSWORD is not set; every operation needs the key store's "
                  "password"}));
  }
  {
    Env env;
    env.Set("QUICKPAY_API_BASE", "http://g.example/");
    env.Set("QUICKPAY_PFX_PASSWORD", "");
    env.Set("QUICKPAY_MAX_INFLIGHT_MB", "0");
    env.Set("QUICKPAY_READ_TIMEOUT_S", "5s");
    std::vector<std::string> warnings;
    web::Settings s = web::ReadSettings(warnings);
    EXPECT_EQ(s.api_base, "http://g.example/");
    EXPECT_EQ(s.pfx_password, "") << "set but empty is not unset";
    EXPECT_EQ(s.max_inflight_mb, 256u);
    EXPECT_EQ(s.read_timeout_s, 60u);
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "QUICKPAY_API_BASE does not start with https://; it should hold the gateway's "
                  "HTTPS origin, e.g. https://gateway.example.com",
                  "QUICKPAY_API_BASE ends with a slash; it should hold the gateway's HTTPS "
                  "origin, e.g. https://gateway.example.com",
                  "QUICKPAY_MAX_INFLIGHT_MB is not a positive whole number; using 256",
                  "QUICKPAY_READ_TIMEOUT_S is not a positive whole number; using 60"}));
  }
}

TEST(Settings, ReadSettingsTakesTheValuesAndTheWorkingDirectory) {
  Env env;
  env.Set("QUICKPAY_API_BASE", "https://gateway.example.com");
  env.Set("QUICKPAY_PFX_PASSWORD", "123456");
  env.Set("QUICKPAY_ALLOWED_HOSTS", "a.example,b.example");
  env.Set("QUICKPAY_MAX_INFLIGHT_MB", "8");
  env.Set("QUICKPAY_READ_TIMEOUT_S", "3");
  std::vector<std::string> warnings;
  web::Settings s = web::ReadSettings(warnings);
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  EXPECT_EQ(s.api_base, "https://gateway.example.com");
  EXPECT_EQ(s.pfx_password, "123456");
  EXPECT_EQ(s.allowed_hosts, "a.example,b.example");
  EXPECT_EQ(s.max_inflight_mb, 8u);
  EXPECT_EQ(s.read_timeout_s, 3u);
  EXPECT_EQ(s.workdir, std::filesystem::current_path().string());
  EXPECT_FALSE(s.workdir_error);
}

}  // namespace
