/*
 * Turns the gateway's English refusal reasons into Chinese by looking them up in a fixed table.
 * RefusalZh first tries each entry as a whole text or, for entries that end in an opening, as a
 * prefix, and only then accepts whole texts with something added. Variable parts are carried over
 * untranslated.
 */
#include "sandbox/refusals.hpp"

namespace sandbox {
namespace {

// An English text, or its beginning when it ends in ": " or " (" or " as ",
// after which the variable part follows unchanged.
struct Refusal {
  std::string_view en;
  std::string_view zh;
};

// The English has to agree with the message byte for byte: a reason reworded where it is raised no
// longer matches and gets no translation until its entry here follows.
constexpr Refusal kRefusals[] = {
    {"merchantUserId missing", "缺少商户用户编号 merchantUserId"},
    {"bankCardNumber must be 12 to 19 digits", "银行卡号 bankCardNumber 必须是 12 到 19 位数字"},
    {"phoneNumber missing", "缺少手机号 phoneNumber"},
    {"name missing", "缺少姓名 name"},
    {"card already bound as ", "该卡已绑定，绑卡编号 "},
    {"binding not found", "未找到绑卡记录"},
    {"binding is not waiting for confirmation", "该绑卡不在待确认状态"},
    {"wrong verification code", "验证码错误"},
    {"binding already released", "该绑卡已解除"},
    {"requestId missing", "缺少请求编号 requestId"},
    {"requestId already used (", "请求编号 requestId 已使用（"},
    {"orderAmount must be a positive amount with at most two decimals",
     "订单金额 orderAmount 必须是大于 0、最多两位小数的金额"},
    {"amount must be a positive amount with at most two decimals",
     "退款金额 amount 必须是大于 0、最多两位小数的金额"},
    {"amount exceeds what is left to refund (", "退款金额超过可退余额（"},
    {"BARCODE needs the payer's authCode", "付款码支付 BARCODE 需要付款人的付款码 authCode"},
    {"PROTOCOL needs the merchantUserId and bindCardId of a bound card",
     "协议支付 PROTOCOL 需要已绑卡用户的 merchantUserId 和 bindCardId"},
    {"unknown paymentModeCode ", "未知的支付方式编码 paymentModeCode "},
    {"order not found", "未找到订单"},
    {"requestId does not match the order", "请求编号 requestId 与订单不符"},
    {"not a protocol payment", "不是协议支付订单"},
    {"order already paid", "订单已支付"},
    {"order is not paid", "订单尚未支付"},
    {"refund not found", "未找到退款记录"},
    {"encryptKey header missing", "缺少 encryptKey 请求头"},
    {"encryptKey does not unwrap: ", "encryptKey 无法用沙箱私钥解开："},
    {"request body does not decrypt: ", "请求报文无法解密："},
    {"request is not a valid record: ", "请求报文不是有效的记录："},
    {"hmac missing", "请求未签名（缺少 hmac）"},
    {"hmac verification failed", "请求验签失败"},
};

// Tells entries that expect a variable part from complete sentences. The plain trailing space
// covers "unknown paymentModeCode ", where the code follows directly.
bool IsPrefix(std::string_view en) {
  return en.ends_with(": ") || en.ends_with(" (") || en.ends_with(" as ") || en.ends_with(' ');
}

}  // namespace

std::string RefusalZh(std::string_view errorMsg) {
  for (const Refusal& r : kRefusals) {
    if (errorMsg == r.en) return std::string(r.zh);
    if (IsPrefix(r.en) && errorMsg.starts_with(r.en)) {
      // "requestId already used (A1)" keeps "A1)" after the Chinese prefix, and the last character
      // is then widened to match the full-width opening one.
      std::string out = std::string(r.zh) + std::string(errorMsg.substr(r.en.size()));
      // The closing parenthesis in kind with the opening one.
      if (r.en.ends_with(" (") && out.ends_with(')')) out.replace(out.size() - 1, 1, "）");
      return out;
    }
  }
  // The same reason with more after it ("... (bindStatus X)").
  for (const Refusal& r : kRefusals)
    if (!IsPrefix(r.en) && errorMsg.starts_with(r.en))
      return std::string(r.zh) + std::string(errorMsg.substr(r.en.size()));
  // An empty result means no translation was found, so the caller has to fall back on the English.
  return {};
}

}  // namespace sandbox
