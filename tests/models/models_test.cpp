#include "models/models.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/codec.hpp"
#include "utils/json.hpp"

namespace {

using models::BindCardBack;
using models::PayOrder;
using models::ProductDetail;
using List = std::optional<std::vector<ProductDetail>>;

// ---- Encoding ----

// A form posted empty: every form field is "error", the first hmac empty.
TEST(Encode, EmptyFormWritesEveryMember) {
  models::BindCard b{"error", "error", "error", "error", "error", "error", "error", "error", ""};
  EXPECT_EQ(models::Encode(b),
            R"({"merchantId":"error","merchantUserId":"error","phoneNumber":"error",)"
            R"("bankCardNumber":"error","name":"error","idCardNum":"error","validTerm":"error",)"
            R"("bankCardCvv":"error","hmac":""})");

  PayOrder o;
  for (std::string* f : {&o.MerchantId,     &o.OrderAmount,     &o.OrderCurrency,
                         &o.RequestId,      &o.NotifyUrl,       &o.CallbackUrl,
                         &o.Remark,         &o.PaymentModeCode, &o.CashierVersion,
                         &o.ForUse,         &o.MerchantUserId,  &o.BindCardId,
                         &o.ClientIp,       &o.Timeout,         &o.AuthCode,
                         &o.OpenId,         &o.AppId,           &o.Payer.Name,
                         &o.Payer.IdType,   &o.Payer.IdNum,     &o.Payer.BankCardNum,
                         &o.Payer.PhoneNum, &o.Payer.Email}) {
    *f = "error";
  }
  EXPECT_EQ(models::Encode(o),
            R"({"merchantId":"error","orderAmount":"error","orderCurrency":"error",)"
            R"("requestId":"error","notifyUrl":"error","callbackUrl":"error","remark":"error",)"
            R"("paymentModeCode":"error","productDetails":null,)"
            R"("payer":{"name":"error","idType":"error","idNum":"error","bankCardNum":"error",)"
            R"("phoneNum":"error","email":"error","nationality":""},)"
            R"("cashierVersion":"error","forUse":"error","merchantUserId":"error",)"
            R"("bindCardId":"error","clientIp":"error","timeout":"error","authCode":"error",)"
            R"("openId":"error","appId":"error","hmac":""})");
}

TEST(Encode, TextEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"<a>&b", R"(\u003ca\u003e\u0026b)"},
      {"say \"hi\" \\ /", R"(say \"hi\" \\ /)"},
      {"\n\r\t", R"(\n\r\t)"},
      {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"(\u2028\u2029)"},
      {"a\xFF"
       "b\xC3",
       R"(a\ufffdb\ufffd)"},
      {"中文商品 €", "中文商品 €"},
  };
  for (const Case& c : cases) {
    models::Kaptcha k{c.in, "", ""};
    EXPECT_EQ(models::Encode(k), R"({"merchantId":")" + c.out + R"(","bindCardId":"","hmac":""})")
        << c.out;
  }
}

TEST(Encode, ProductDetailsNullEmptyAndElements) {
  auto detailsOf = [](const List& l) {
    PayOrder o;
    o.ProductDetails = l;
    std::string j = models::Encode(o);
    auto from = j.find("\"productDetails\":");
    auto to = j.find(",\"payer\":{");
    EXPECT_NE(from, std::string::npos);
    EXPECT_NE(to, std::string::npos);
    from += 17;
    return j.substr(from, to - from);
  };
  EXPECT_EQ(detailsOf(std::nullopt), "null");
  EXPECT_EQ(detailsOf(std::vector<ProductDetail>{}), "[]");
  EXPECT_EQ(
      detailsOf(std::vector<ProductDetail>{{"茶", "1", "9.90", "r", "<d>"}, {"b", "", "", "", ""}}),
      R"([{"name":"茶","quantity":"1","amount":"9.90","receiver":"r","description":"\u003cd\u003e"},)"
      R"({"name":"b","quantity":"","amount":"","receiver":"","description":""}])");
}

// ---- Member order and field mapping, for every record ----

// Each record's JSON keys in wire order with the member they belong to;
// null for the two nested members of the order.
template <class T>
using Shape = std::vector<std::pair<std::string, std::string T::*>>;

template <class T>
Shape<T> WithStatusBlock(Shape<T> own) {
  own.insert(own.end(), {{"hmac", &T::Hmac},
                         {"status", &T::Status},
                         {"code", &T::Code},
                         {"cause", &T::Cause},
                         {"error", &T::Error},
                         {"errorMsg", &T::ErrorMsg}});
  return own;
}

// Gives every text member its own value, encodes, and checks the keys, their
// order and that each value sits under its member's key; then decodes the
// text back and checks that each member got its own value again.
template <class T>
void CheckShape(const char* name, const Shape<T>& shape) {
  SCOPED_TRACE(name);
  T rec{};
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i].second) rec.*shape[i].second = std::string("v").append(std::to_string(i));
  }
  const std::string text = models::Encode(rec);
  utils::json::Value tree;
  ASSERT_FALSE(utils::json::Parse(text, tree)) << text;
  ASSERT_EQ(tree.kind, utils::json::Kind::Object);
  ASSERT_EQ(tree.members.size(), shape.size()) << text;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    EXPECT_EQ(tree.members[i].first, shape[i].first) << text;
    if (shape[i].second) {
      EXPECT_EQ(tree.members[i].second.text, "v" + std::to_string(i)) << text;
    }
  }
  T back{};
  EXPECT_FALSE(models::Decode(text, back));
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i].second) {
      EXPECT_EQ(back.*shape[i].second, "v" + std::to_string(i)) << shape[i].first;
    }
  }
}

TEST(Records, MemberOrderAndMapping) {
  using namespace models;
  CheckShape<ResponseObject>("ResponseObject", WithStatusBlock<ResponseObject>({}));
  CheckShape<BindCard>("BindCard", {{"merchantId", &BindCard::MerchantId},
                                    {"merchantUserId", &BindCard::MerchantUserId},
                                    {"phoneNumber", &BindCard::PhoneNumber},
                                    {"bankCardNumber", &BindCard::BankCardNumber},
                                    {"name", &BindCard::Name},
                                    {"idCardNum", &BindCard::IdCardNum},
                                    {"validTerm", &BindCard::ValidTerm},
                                    {"bankCardCvv", &BindCard::BankCardCvv},
                                    {"hmac", &BindCard::Hmac}});
  CheckShape<BindCardBack>("BindCardBack", WithStatusBlock<BindCardBack>(
                                               {{"merchantId", &BindCardBack::MerchantId},
                                                {"merchantUserId", &BindCardBack::MerchantUserId},
                                                {"bankCardNumber", &BindCardBack::BankCardNumber},
                                                {"name", &BindCardBack::Name},
                                                {"bindCardId", &BindCardBack::BindCardId},
                                                {"bindStatus", &BindCardBack::BindStatus},
                                                {"cardType", &BindCardBack::CardType},
                                                {"bankCode", &BindCardBack::BankCode}}));
  CheckShape<Kaptcha>("Kaptcha", {{"merchantId", &Kaptcha::MerchantId},
                                  {"bindCardId", &Kaptcha::BindCardId},
                                  {"hmac", &Kaptcha::Hmac}});
  CheckShape<KaptchaBack>("KaptchaBack",
                          WithStatusBlock<KaptchaBack>({{"merchantId", &KaptchaBack::MerchantId},
                                                        {"bindCardId", &KaptchaBack::BindCardId}}));
  CheckShape<BindCardConfirm>("BindCardConfirm",
                              {{"merchantId", &BindCardConfirm::MerchantId},
                               {"merchantUserId", &BindCardConfirm::MerchantUserId},
                               {"bindCardId", &BindCardConfirm::BindCardId},
                               {"kaptchaCode", &BindCardConfirm::KaptchaCode},
                               {"hmac", &BindCardConfirm::Hmac}});
  CheckShape<BindCardConfirmBack>("BindCardConfirmBack",
                                  WithStatusBlock<BindCardConfirmBack>(
                                      {{"merchantId", &BindCardConfirmBack::MerchantId},
                                       {"merchantUserId", &BindCardConfirmBack::MerchantUserId},
                                       {"bindCardId", &BindCardConfirmBack::BindCardId},
                                       {"bindStatus", &BindCardConfirmBack::BindStatus}}));
  CheckShape<BindCardQuery>("BindCardQuery", {{"merchantId", &BindCardQuery::MerchantId},
                                              {"merchantUserId", &BindCardQuery::MerchantUserId},
                                              {"bindCardId", &BindCardQuery::BindCardId},
                                              {"hmac", &BindCardQuery::Hmac}});
  CheckShape<BindCardQueryBack>(
      "BindCardQueryBack",
      WithStatusBlock<BindCardQueryBack>({{"merchantId", &BindCardQueryBack::MerchantId},
                                          {"merchantUserId", &BindCardQueryBack::MerchantUserId},
                                          {"bankCardNumber", &BindCardQueryBack::BankCardNumber},
                                          {"name", &BindCardQueryBack::Name},
                                          {"bindCardId", &BindCardQueryBack::BindCardId},
                                          {"bindStatus", &BindCardQueryBack::BindStatus},
                                          {"cardType", &BindCardQueryBack::CardType},
                                          {"bankCode", &BindCardQueryBack::BankCode}}));
  CheckShape<BindCardUnbind>("BindCardUnbind", {{"merchantId", &BindCardUnbind::MerchantId},
                                                {"merchantUserId", &BindCardUnbind::MerchantUserId},
                                                {"bindCardId", &BindCardUnbind::BindCardId},
                                                {"hmac", &BindCardUnbind::Hmac}});
  CheckShape<BindCardUnbindBack>(
      "BindCardUnbindBack",
      WithStatusBlock<BindCardUnbindBack>({{"merchantId", &BindCardUnbindBack::MerchantId},
                                           {"merchantUserId", &BindCardUnbindBack::MerchantUserId},
                                           {"bankCardNumber", &BindCardUnbindBack::BankCardNumber},
                                           {"name", &BindCardUnbindBack::Name},
                                           {"bindCardId", &BindCardUnbindBack::BindCardId},
                                           {"bindStatus", &BindCardUnbindBack::BindStatus}}));
  CheckShape<ReceiptPayment>("ReceiptPayment", {{"merchantId", &ReceiptPayment::MerchantId},
                                                {"requestId", &ReceiptPayment::RequestId},
                                                {"paymentOrderId", &ReceiptPayment::PaymentOrderId},
                                                {"kaptchaCode", &ReceiptPayment::KaptchaCode},
                                                {"hmac", &ReceiptPayment::Hmac}});
  CheckShape<ReceiptPaymentBack>("ReceiptPaymentBack",
                                 WithStatusBlock<ReceiptPaymentBack>(
                                     {{"merchantId", &ReceiptPaymentBack::MerchantId},
                                      {"requestId", &ReceiptPaymentBack::RequestId},
                                      {"paymentOrderId", &ReceiptPaymentBack::PaymentOrderId}}));
  CheckShape<PayOrder>("PayOrder", {{"merchantId", &PayOrder::MerchantId},
                                    {"orderAmount", &PayOrder::OrderAmount},
                                    {"orderCurrency", &PayOrder::OrderCurrency},
                                    {"requestId", &PayOrder::RequestId},
                                    {"notifyUrl", &PayOrder::NotifyUrl},
                                    {"callbackUrl", &PayOrder::CallbackUrl},
                                    {"remark", &PayOrder::Remark},
                                    {"paymentModeCode", &PayOrder::PaymentModeCode},
                                    {"productDetails", nullptr},
                                    {"payer", nullptr},
                                    {"cashierVersion", &PayOrder::CashierVersion},
                                    {"forUse", &PayOrder::ForUse},
                                    {"merchantUserId", &PayOrder::MerchantUserId},
                                    {"bindCardId", &PayOrder::BindCardId},
                                    {"clientIp", &PayOrder::ClientIp},
                                    {"timeout", &PayOrder::Timeout},
                                    {"authCode", &PayOrder::AuthCode},
                                    {"openId", &PayOrder::OpenId},
                                    {"appId", &PayOrder::AppId},
                                    {"hmac", &PayOrder::Hmac}});
  CheckShape<ProductDetail>("ProductDetail", {{"name", &ProductDetail::Name},
                                              {"quantity", &ProductDetail::Quantity},
                                              {"amount", &ProductDetail::Amount},
                                              {"receiver", &ProductDetail::Receiver},
                                              {"description", &ProductDetail::Description}});
  CheckShape<Payer>("Payer", {{"name", &Payer::Name},
                              {"idType", &Payer::IdType},
                              {"idNum", &Payer::IdNum},
                              {"bankCardNum", &Payer::BankCardNum},
                              {"phoneNum", &Payer::PhoneNum},
                              {"email", &Payer::Email},
                              {"nationality", &Payer::Nationality}});
  CheckShape<PayOrderBacks>(
      "PayOrderBacks",
      WithStatusBlock<PayOrderBacks>({{"merchantId", &PayOrderBacks::MerchantId},
                                      {"requestId", &PayOrderBacks::RequestId},
                                      {"redirectUrl", &PayOrderBacks::RedirectUrl},
                                      {"scanCode", &PayOrderBacks::ScanCode},
                                      {"appParams", &PayOrderBacks::AppParams},
                                      {"jsString", &PayOrderBacks::JsString},
                                      {"paymentOrderId", &PayOrderBacks::PaymentOrderId},
                                      {"needKaptcha", &PayOrderBacks::NeedKaptcha},
                                      {"cardType", &PayOrderBacks::CardType}}));
  CheckShape<QueryOrder>("QueryOrder", {{"merchantId", &QueryOrder::MerchantId},
                                        {"requestId", &QueryOrder::RequestId},
                                        {"hmac", &QueryOrder::Hmac}});
  CheckShape<QueryOrderBack>("QueryOrderBack",
                             WithStatusBlock<QueryOrderBack>(
                                 {{"merchantId", &QueryOrderBack::MerchantId},
                                  {"requestId", &QueryOrderBack::RequestId},
                                  {"serialNumber", &QueryOrderBack::SerialNumber},
                                  {"totalRefundCount", &QueryOrderBack::TotalRefundCount},
                                  {"totalRefundAmount", &QueryOrderBack::TotalRefundAmount},
                                  {"orderCurrency", &QueryOrderBack::OrderCurrency},
                                  {"orderAmount", &QueryOrderBack::OrderAmount},
                                  {"completeDateTime", &QueryOrderBack::CompleteDateTime},
                                  {"clearingOrg", &QueryOrderBack::ClearingOrg},
                                  {"paymentModeAlias", &QueryOrderBack::PaymentModeAlias},
                                  {"realBankSerialNumber", &QueryOrderBack::RealBankSerialNumber},
                                  {"bindCardId", &QueryOrderBack::BindCardId},
                                  {"remark", &QueryOrderBack::Remark}}));
  CheckShape<RefundOrder>("RefundOrder", {{"merchantId", &RefundOrder::MerchantId},
                                          {"requestId", &RefundOrder::RequestId},
                                          {"amount", &RefundOrder::Amount},
                                          {"orderId", &RefundOrder::OrderId},
                                          {"notifyUrl", &RefundOrder::NotifyUrl},
                                          {"remark", &RefundOrder::Remark},
                                          {"hmac", &RefundOrder::Hmac}});
  CheckShape<RefundOrderBack>(
      "RefundOrderBack",
      WithStatusBlock<RefundOrderBack>({{"merchantId", &RefundOrderBack::MerchantId},
                                        {"requestId", &RefundOrderBack::RequestId},
                                        {"serialNumber", &RefundOrderBack::SerialNumber},
                                        {"amount", &RefundOrderBack::Amount},
                                        {"currency", &RefundOrderBack::Currency},
                                        {"completeDateTime", &RefundOrderBack::CompleteDateTime}}));
}

// ---- Decoding an answer ----

TEST(Decode, AnswerIntoBindCardBack) {
  struct Case {
    const char* name;
    std::string text;
    // Expected fields as name=value pairs; all others stay empty.
    std::vector<std::pair<std::string BindCardBack::*, std::string>> want;
    const char* error;  // nullptr: no error; else a piece of the message
  };
  const Case cases[] = {
      {"plain answer",
       R"({"status":"SUCCESS","bindStatus":"SUCCESS","hmac":"x"})",
       {{&BindCardBack::Status, "SUCCESS"},
        {&BindCardBack::BindStatus, "SUCCESS"},
        {&BindCardBack::Hmac, "x"}},
       nullptr},
      {"status a number, the rest still decoded",
       R"({"status":1,"bindStatus":"SUCCESS","name":"n"})",
       {{&BindCardBack::BindStatus, "SUCCESS"}, {&BindCardBack::Name, "n"}},
       "number into field BindCardBack.status of type string"},
      {"bool, object and array refused; the first error is kept",
       R"({"code":true,"cause":{"a":"b"},"error":["x"],"errorMsg":"m"})",
       {{&BindCardBack::ErrorMsg, "m"}},
       "bool into field BindCardBack.code"},
      {"capital key", R"({"Status":"S"})", {{&BindCardBack::Status, "S"}}, nullptr},
      {"later letter case wins",
       R"({"status":"a","Status":"b"})",
       {{&BindCardBack::Status, "b"}},
       nullptr},
      {"later exact key wins",
       R"({"STATUS":"b","status":"a"})",
       {{&BindCardBack::Status, "a"}},
       nullptr},
      {"duplicate key", R"({"hmac":"1","hmac":"2"})", {{&BindCardBack::Hmac, "2"}}, nullptr},
      {"Kelvin sign and long s fold",
       "{\"ban\\u212Acode\":\"k\",\"\xC5\xBFtatus\":\"s\",\"CARD\xE2\x84\xAAYPE\":\"no\"}",
       {{&BindCardBack::BankCode, "k"}, {&BindCardBack::Status, "s"}},
       nullptr},
      {"other non-ASCII does not fold", "{\"st\xC3\xA0tus\":\"x\"}", {}, nullptr},
      {"null leaves the field as it was",
       R"({"status":"a","status":null,"hmac":null,"name":"n"})",
       {{&BindCardBack::Status, "a"}, {&BindCardBack::Name, "n"}},
       nullptr},
      {"unknown members ignored",
       R"({"foo":"x","merchantid":"m","bindCardIdX":"y","":"z","data":{"status":"no"}})",
       {{&BindCardBack::MerchantId, "m"}},
       nullptr},
      {"escapes resolved",
       R"({"errorMsg":"\u4e2d\u6587\n\"\/"})",
       {{&BindCardBack::ErrorMsg, "中文\n\"/"}},
       nullptr},
      {"empty text", "", {}, ""},
      {"not JSON", "error", {}, ""},
      {"truncated", R"({"status":"SUCCESS")", {}, ""},
      {"trailing garbage", R"({"status":"SUCCESS"} x)", {}, ""},
      {"array", R"([{"status":"SUCCESS"}])", {}, "array into value of type models.BindCardBack"},
      {"string", R"("status")", {}, "string into value"},
      {"top-level null", "null", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindCardBack got, want;
    for (const auto& [member, value] : c.want) want.*member = value;
    base::Error err = models::Decode(c.text, got);
    EXPECT_EQ(models::Encode(got), models::Encode(want));
    if (c.error) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
}

TEST(Decode, OrderNestedParts) {
  struct Case {
    const char* name;
    std::string text;
    List details;
    models::Payer payer;
    const char* error;
  };
  const Case cases[] = {
      {"payer object and list of objects",
       R"({"payer":{"NAME":"p","email":"e","x":1},"productDetails":[{"name":"a","amount":"2"},{}]})",
       std::vector<ProductDetail>{{"a", "", "2", "", ""}, {}},
       {"p", "", "", "", "", "e", ""},
       nullptr},
      {"non-object elements stay zero",
       R"({"productDetails":[5,{"name":"b"},null,"s"]})",
       std::vector<ProductDetail>{{}, {"b", "", "", "", ""}, {}, {}},
       {},
       "number into field PayOrder.productDetails[0] of type models.ProductDetail"},
      {"member of an element of the wrong kind",
       R"({"productDetails":[{"name":"a"},{"name":true,"amount":"3"}]})",
       std::vector<ProductDetail>{{"a", "", "", "", ""}, {"", "", "3", "", ""}},
       {},
       "bool into field PayOrder.productDetails[1].name of type string"},
      {"empty list", R"({"productDetails":[]})", std::vector<ProductDetail>{}, {}, nullptr},
      {"null list",
       R"({"productDetails":[{"name":"a"}],"productDetails":null})",
       std::nullopt,
       {},
       nullptr},
      {"list not an array",
       R"({"productDetails":{"name":"a"}})",
       std::nullopt,
       {},
       "object into field PayOrder.productDetails of type []models.ProductDetail"},
      {"payer not an object",
       R"({"payer":"p","payer":null})",
       std::nullopt,
       {},
       "string into field PayOrder.payer of type models.Payer"},
      {"payer member of the wrong kind",
       R"({"payer":{"email":1,"idNum":"7"}})",
       std::nullopt,
       {"", "", "7", "", "", "", ""},
       "number into field PayOrder.payer.email of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PayOrder got, want;
    want.ProductDetails = c.details;
    want.Payer = c.payer;
    base::Error err = models::Decode(c.text, got);
    EXPECT_EQ(models::Encode(got), models::Encode(want));
    if (c.error) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
}

// ---- The order form's product-detail text ----

TEST(DecodeProductDetails, FormText) {
  struct Case {
    const char* name;
    std::string text;
    List want;
    const char* error;
  };
  const Case cases[] = {
      {"empty array", "[]", std::vector<ProductDetail>{}, nullptr},
      {"empty array with blanks", " [ ]\n", std::vector<ProductDetail>{}, nullptr},
      {"null", "null", std::nullopt, nullptr},
      {"absent form key", "error", std::nullopt, ""},
      {"empty form value", "", std::nullopt, ""},
      {"object", R"({"name":"a"})", std::nullopt,
       "object into value of type []models.ProductDetail"},
      {"string", R"("[]")", std::nullopt, "string into value"},
      {"two elements, any letter case",
       R"([{"name":"a","quantity":"2","amount":"3","receiver":"r","description":"d"},{"NAME":"b","x":"y"}])",
       std::vector<ProductDetail>{{"a", "2", "3", "r", "d"}, {"b", "", "", "", ""}}, nullptr},
      {"non-string member left empty, the rest decoded",
       R"([{"name":1,"amount":"3"},{"quantity":null,"receiver":"r"}])",
       std::vector<ProductDetail>{{"", "", "3", "", ""}, {"", "", "", "r", ""}},
       "number into field productDetails[0].name of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    List got;
    base::Error err = models::DecodeProductDetails(c.text, got);
    PayOrder g, w;
    g.ProductDetails = got;
    w.ProductDetails = c.want;
    EXPECT_EQ(models::Encode(g), models::Encode(w));
    if (c.error) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
}

}  // namespace
