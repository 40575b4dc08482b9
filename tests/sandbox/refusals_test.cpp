// The sandbox's refusals in Chinese: every text its operations write has
// one, and it travels beside the answer without touching errorMsg.
#include "sandbox/refusals.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "fixture.hpp"
#include "models/operations.hpp"

namespace {

TEST(SandboxRefusals, ChineseBesideTheEnglish) {
  const struct {
    const char* en;
    const char* zh;
  } cases[] = {
      {"merchantUserId missing", "缺少商户用户编号 merchantUserId"},
      {"wrong verification code", "验证码错误"},
      {"binding not found", "未找到绑卡记录"},
      {"orderAmount must be a positive amount with at most two decimals",
       "订单金额 orderAmount 必须是大于 0、最多两位小数的金额"},
      // The variable part is kept.
      {"card already bound as BC123", "该卡已绑定，绑卡编号 BC123"},
      {"requestId already used (order PO9)", "请求编号 requestId 已使用（order PO9）"},
      {"amount exceeds what is left to refund (1.50)", "退款金额超过可退余额（1.50）"},
      {"binding is not waiting for confirmation (bindStatus SUCCESS)",
       "该绑卡不在待确认状态 (bindStatus SUCCESS)"},
      {"request body does not decrypt: pkcs7: bad", "请求报文无法解密：pkcs7: bad"},
      {"unknown paymentModeCode \"X\" (sandbox modes: CASHIER)",
       "未知的支付方式编码 paymentModeCode \"X\" (sandbox modes: CASHIER)"},
      // Someone else's text is not guessed at.
      {"余额不足", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sandbox::RefusalZh(c.en), c.zh) << c.en;
}

using RefusalHeaderTest = sbtest::GatewayFixture;

TEST_F(RefusalHeaderTest, TheAnswerCarriesTheChineseAndTheDashboard) {
  sandbox::Envelope refused =
      Raw(models::ops::BindCard::info.path,
          models::BindCard{"M100", "", "1390022", "6217000011112222", "Ann", "", "", "", ""});
  EXPECT_EQ(refused.headers.Get(std::string(sandbox::kRefusalZhHeader)),
            base::PercentEscape("缺少商户用户编号 merchantUserId"));
  EXPECT_EQ(refused.headers.Get(std::string(sandbox::kDashboardHeader)), "http://pages.test/");
  // The answer record itself still says it in English only.
  EXPECT_EQ(Call<models::ops::BindCard>(
                models::BindCard{"M100", "", "1390022", "6217000011112222", "Ann", "", "", "", ""})
                .ErrorMsg,
            "merchantUserId missing");

  sandbox::Envelope ok =
      Raw(models::ops::BindCard::info.path,
          models::BindCard{"M100", "U7", "1390022", "6217000011112222", "Ann", "", "", "", ""});
  EXPECT_FALSE(ok.headers.Has(std::string(sandbox::kRefusalZhHeader)));
}

}  // namespace
