/*
 * Checks how the records of the models library become JSON text, are read back from it, and are
 * filled from form fields. A test builds a record by hand, through a form lookup or by a generic
 * walk over its field table, and then compares the encoded text with a literal. The decoding tests
 * work on tables of cases and judge a record by encoding it again next to the wanted one, so a
 * fault in encoding can also show up there. The error is checked apart from the record, because a
 * decode that reports an error may still have filled other fields.
 */
#include "models/models.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "models/codec.hpp"
#include "models/operations.hpp"

namespace {

using models::BindCardBack;
using models::PayOrder;
using models::ProductDetail;
using List = std::optional<std::vector<ProductDetail>>;

// ---- Encoding ----

// A form posted empty: every form field is "error", the first hmac empty.
TEST(Encode, EmptyFormWritesEveryMember) {
  // Answers every key alike, so a member that comes out without "error" is one the form filling
  // never asked for.
  auto absent = [](std::string_view) { return std::string("error"); };
  models::BindCard b;
  // An error object converts to true when something failed, so EXPECT_FALSE here means that the
  // form was read without complaint.
  EXPECT_FALSE(models::FillFromForm(b, absent));
  EXPECT_EQ(models::Encode(b),
            R"({"merchantId":"error","merchantUserId":"error","phoneNumber":"error",)"
            R"("bankCardNumber":"error","name":"error","idCardNum":"error","validTerm":"error",)"
            R"("bankCardCvv":"error","hmac":""})");

  // The order is read with its operation's own key list, since form names and wire names differ:
  // the payer's name is asked for as payerName but is written as name inside the payer object.
  PayOrder o;
  // "error" is no JSON list: reported, and the list travels as null.
  EXPECT_TRUE(models::FillFromForm(o, absent, models::ops::Order::info.formKeys));
  // The payer's nationality has no key in the order form, so it keeps its empty default among
  // neighbours that hold "error". The order's hmac is likewise not a form field.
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
    // The text under test goes into the first member, merchantId. The other two stay empty, so the
    // rest of the expected object is constant.
    models::Kaptcha k{c.in, "", ""};
    EXPECT_EQ(models::Encode(k), R"({"merchantId":")" + c.out + R"(","bindCardId":"","hmac":""})")
        << c.out;
  }
}

TEST(Encode, ProductDetailsNullEmptyAndElements) {
  // Cuts the product list's value out of an encoded order, so that the expectations need not
  // repeat the whole order. It relies on payer being the member written directly after
  // productDetails.
  auto detailsOf = [](const List& l) {
    PayOrder o;
    o.ProductDetails = l;
    std::string j = models::Encode(o);
    auto from = j.find("\"productDetails\":");
    auto to = j.find(",\"payer\":{");
    EXPECT_NE(from, std::string::npos);
    EXPECT_NE(to, std::string::npos);
    // Skips the key itself: 14 letters, two quotes and a colon make 17 characters, which leaves
    // from at the first character of the value.
    from += 17;
    return j.substr(from, to - from);
  };
  // A missing list and an empty one are different on the wire, null against [], so the optional
  // must not be flattened into a plain vector.
  EXPECT_EQ(detailsOf(std::nullopt), "null");
  EXPECT_EQ(detailsOf(std::vector<ProductDetail>{}), "[]");
  EXPECT_EQ(
      detailsOf(std::vector<ProductDetail>{{"茶", "1", "9.90", "r", "<d>"}, {"b", "", "", "", ""}}),
      R"([{"name":"茶","quantity":"1","amount":"9.90","receiver":"r",)"
      R"("description":"\u003cd\u003e"},)"
      R"({"name":"b","quantity":"","amount":"","receiver":"","description":""}])");
}

// ---- The wire text of every record ----

// Every text member holds its own C++ name; the payer is filled the same
// way and the product list holds one such element.
template <class T>
void FillWithNames(T& rec);
// The overloads are chosen by the type of the member. This one ends the recursion, while those for
// the payer and the list call FillWithNames again, which is why that template is declared ahead of
// them. A member of a new type needs an overload here before its record can be filled.
void FillMember(std::string& s, std::string_view name) { s = name; }
void FillMember(models::Payer& p, std::string_view) { FillWithNames(p); }
void FillMember(List& l, std::string_view) {
  // Engages the optional with a vector of one default element. Without this there would be no
  // front() to fill.
  l.emplace(1);
  FillWithNames(l->front());
}
template <class T>
void FillWithNames(T& rec) {
  // Unpacks the tuple of field descriptors and visits them from left to right. Each descriptor
  // supplies a pointer to member and a name, so for merchantId the step amounts to rec.MerchantId
  // = "MerchantId".
  std::apply([&](const auto&... f) { (FillMember(rec.*f.member, f.name), ...); },
             models::FieldsOf<T>());
}

// The golden text pins each key, its place and the member under it; decoding
// it back must give every member its own value again.
template <class T>
void Golden(const std::string& golden) {
  // The same check runs for many record types, so the record's name is attached to any failure
  // below.
  SCOPED_TRACE(std::string(models::RecordName<T>()));
  T rec{};
  FillWithNames(rec);
  EXPECT_EQ(models::Encode(rec), golden);
  // Decoding starts from a fresh record, so a member that Decode missed would stay empty and show
  // in the second comparison. Since every text member of a record holds a different value, two
  // swapped members would show as well.
  T back{};
  EXPECT_FALSE(models::Decode(golden, back));
  EXPECT_EQ(models::Encode(back), golden);
}

TEST(Records, GoldenWireText) {
  // Starts with a comma and ends with the closing brace. It can therefore only be appended to an
  // object text that is still open and already has a member.
  const std::string kStatusTail =
      R"(,"hmac":"Hmac","status":"Status","code":"Code","cause":"Cause","error":"Error",)"
      R"("errorMsg":"ErrorMsg"})";
  // The binding's answer and its query's answer have the same members, as
  // have the query of a binding and its release.
  const std::string kBinding =
      R"({"merchantId":"MerchantId","merchantUserId":"MerchantUserId",)"
      R"("bankCardNumber":"BankCardNumber",)"
      R"("name":"Name","bindCardId":"BindCardId","bindStatus":"BindStatus","cardType":"CardType",)"
      R"("bankCode":"BankCode")" +
      kStatusTail;
  const std::string kCardRef =
      R"({"merchantId":"MerchantId","merchantUserId":"MerchantUserId","bindCardId":"BindCardId",)"
      R"("hmac":"Hmac"})";
  // Instances of Golden for different record types share one function signature, so a plain
  // function pointer lets records of unrelated types sit in a single table.
  struct Case {
    void (*check)(const std::string&);
    std::string golden;
  };
  const Case cases[] = {
      {Golden<models::ResponseObject>,
       R"({"hmac":"Hmac","status":"Status","code":"Code","cause":"Cause","error":"Error",)"
       R"("errorMsg":"ErrorMsg"})"},
      {Golden<models::BindCard>,
       R"({"merchantId":"MerchantId","merchantUserId":"MerchantUserId",)"
       R"("phoneNumber":"PhoneNumber",)"
       R"("bankCardNumber":"BankCardNumber","name":"Name","idCardNum":"IdCardNum",)"
       R"("validTerm":"ValidTerm","bankCardCvv":"BankCardCvv","hmac":"Hmac"})"},
      {Golden<models::BindCardBack>, kBinding},
      {Golden<models::Kaptcha>,
       R"({"merchantId":"MerchantId","bindCardId":"BindCardId","hmac":"Hmac"})"},
      {Golden<models::KaptchaBack>,
       R"({"merchantId":"MerchantId","bindCardId":"BindCardId")" + kStatusTail},
      {Golden<models::BindCardConfirm>,
       R"({"merchantId":"MerchantId","merchantUserId":"MerchantUserId","bindCardId":"BindCardId",)"
       R"("kaptchaCode":"KaptchaCode","hmac":"Hmac"})"},
      {Golden<models::BindCardConfirmBack>,
       R"({"merchantId":"MerchantId","merchantUserId":"MerchantUserId","bindCardId":"BindCardId",)"
       R"("bindStatus":"BindStatus")" +
           kStatusTail},
      {Golden<models::BindCardQuery>, kCardRef},
      {Golden<models::BindCardQueryBack>, kBinding},
      {Golden<models::BindCardUnbind>, kCardRef},
      {Golden<models::BindCardUnbindBack>,
       R"({"merchantId":"MerchantId","merchantUserId":"MerchantUserId",)"
       R"("bankCardNumber":"BankCardNumber",)"
       R"("name":"Name","bindCardId":"BindCardId","bindStatus":"BindStatus")" +
           kStatusTail},
      {Golden<models::ReceiptPayment>,
       R"({"merchantId":"MerchantId","requestId":"RequestId","paymentOrderId":"PaymentOrderId",)"
       R"("kaptchaCode":"KaptchaCode","hmac":"Hmac"})"},
      {Golden<models::ReceiptPaymentBack>,
       R"({"merchantId":"MerchantId","requestId":"RequestId","paymentOrderId":"PaymentOrderId")" +
           kStatusTail},
      {Golden<models::ProductDetail>,
       R"({"name":"Name","quantity":"Quantity","amount":"Amount","receiver":"Receiver",)"
       R"("description":"Description"})"},
      {Golden<models::Payer>,
       R"({"name":"Name","idType":"IdType","idNum":"IdNum","bankCardNum":"BankCardNum",)"
       R"("phoneNum":"PhoneNum","email":"Email","nationality":"Nationality"})"},
      {Golden<models::PayOrder>,
       R"({"merchantId":"MerchantId","orderAmount":"OrderAmount","orderCurrency":"OrderCurrency",)"
       R"("requestId":"RequestId","notifyUrl":"NotifyUrl","callbackUrl":"CallbackUrl",)"
       R"("remark":"Remark","paymentModeCode":"PaymentModeCode","productDetails":[{"name":"Name",)"
       R"("quantity":"Quantity","amount":"Amount","receiver":"Receiver",)"
       R"("description":"Description"}],)"
       R"("payer":{"name":"Name","idType":"IdType","idNum":"IdNum","bankCardNum":"BankCardNum",)"
       R"("phoneNum":"PhoneNum","email":"Email",)"
       R"("nationality":"Nationality"},"cashierVersion":"CashierVersion",)"
       R"("forUse":"ForUse","merchantUserId":"MerchantUserId","bindCardId":"BindCardId",)"
       R"("clientIp":"ClientIp","timeout":"Timeout","authCode":"AuthCode","openId":"OpenId",)"
       R"("appId":"AppId","hmac":"Hmac"})"},
      {Golden<models::PayOrderBacks>,
       R"({"merchantId":"MerchantId","requestId":"RequestId","redirectUrl":"RedirectUrl",)"
       R"("scanCode":"ScanCode","appParams":"AppParams","jsString":"JsString",)"
       R"("paymentOrderId":"PaymentOrderId",)"
       R"("needKaptcha":"NeedKaptcha","cardType":"CardType")" +
           kStatusTail},
      {Golden<models::QueryOrder>,
       R"({"merchantId":"MerchantId","requestId":"RequestId","hmac":"Hmac"})"},
      {Golden<models::QueryOrderBack>,
       R"({"merchantId":"MerchantId","requestId":"RequestId","serialNumber":"SerialNumber",)"
       R"("totalRefundCount":"TotalRefundCount","totalRefundAmount":"TotalRefundAmount",)"
       R"("orderCurrency":"OrderCurrency","orderAmount":"OrderAmount",)"
       R"("completeDateTime":"CompleteDateTime",)"
       R"("clearingOrg":"ClearingOrg","paymentModeAlias":"PaymentModeAlias",)"
       R"("realBankSerialNumber":"RealBankSerialNumber",)"
       R"("bindCardId":"BindCardId","remark":"Remark")" +
           kStatusTail},
      {Golden<models::RefundOrder>,
       R"({"merchantId":"MerchantId","requestId":"RequestId","amount":"Amount",)"
       R"("orderId":"OrderId",)"
       R"("notifyUrl":"NotifyUrl","remark":"Remark","hmac":"Hmac"})"},
      {Golden<models::RefundOrderBack>,
       R"({"merchantId":"MerchantId","requestId":"RequestId","serialNumber":"SerialNumber",)"
       R"("amount":"Amount","currency":"Currency","completeDateTime":"CompleteDateTime")" +
           kStatusTail},
  };
  for (const Case& c : cases) c.check(c.golden);
}

// ---- Records filled from the operations' forms ----

// The form fields each route reads, in the order it reads them.
TEST(Operations, FormKeysReadInFieldOrder) {
  // Keys are listed with single spaces between them, just as the lookup below joins them. The
  // order counts: a route that asks for the right keys in another sequence fails.
  const std::map<std::string_view, std::string> want = {
      {"/bindCard",
       "merchantId merchantUserId phoneNumber bankCardNumber name idCardNum validTerm "
       "bankCardCvv"},
      {"/bindCardKaptcha", "merchantId bindCardId"},
      {"/bindCardConfirm", "merchantId merchantUserId bindCardId kaptchaCode"},
      {"/bindCardQuery", "merchantId merchantUserId bindCardId"},
      {"/unbindCard", "merchantId merchantUserId bindCardId"},
      {"/receiptPayment", "merchantId requestId paymentOrderId kaptchaCode"},
      {"/order",
       "merchantId orderAmount orderCurrency requestId notifyUrl callbackUrl remark "
       "paymentModeCode productDetails payerName idType idNum bankCardNum phoneNum email "
       "cashierVersion forUse merchantUserId bindCardId clientIp timeout authCode openId appId"},
      {"/query", "merchantId requestId"},
      {"/refund", "merchantId requestId amount orderId notifyUrl remark"},
      {"/refundQuery", "merchantId requestId"},
  };
  std::size_t seen = 0;
  // The generic lambda is called with an operation object, whose type alone matters: Op gives the
  // request record, the route and the form keys at compile time.
  models::ForEachOperation([&](auto op) {
    using Op = decltype(op);
    SCOPED_TRACE(std::string(Op::info.route));
    std::string asked;
    typename Op::Request rec{};
    models::FillFromForm(
        rec,
        [&](std::string_view key) {
          // Records the sequence of questions. The separator is skipped for the first key, so
          // asking for merchantId and then requestId gives "merchantId requestId".
          asked.append(asked.empty() ? "" : " ").append(key);
          // The answer is the key with a "=" in front, which makes a stored value traceable to the
          // key it was asked under and distinct from an untouched field.
          return "=" + std::string(key);
        },
        Op::info.formKeys);
    // A failed ASSERT leaves only this lambda call, not the test. It keeps at() from throwing on
    // an unknown route, and as ++seen is then skipped, the final count fails too.
    ASSERT_TRUE(want.count(Op::info.route));
    EXPECT_EQ(asked, want.at(Op::info.route));
    // Each value sits under the field of its key; hmac stays empty.
    EXPECT_EQ(rec.Hmac, "");
    EXPECT_EQ(rec.MerchantId, "=merchantId");
    ++seen;
  });
  // Guards the other direction: a route listed in the table but never visited would leave seen too
  // small.
  EXPECT_EQ(seen, want.size());
}

TEST(Operations, OrderFormNestedParts) {
  const std::map<std::string, std::string> form = {
      {"payerName", "Ann"},
      {"idNum", "110"},
      {"productDetails", R"([{"name":"Pen","quantity":"2"}])"},
  };
  // Stands in for a partly filled form: a key that is not in the map gives "error", the same
  // marker the empty-form test uses. The map is keyed by std::string, so the view has to be
  // converted for the search.
  auto lookup = [&](std::string_view key) {
    auto it = form.find(std::string(key));
    return it == form.end() ? std::string("error") : it->second;
  };
  PayOrder o;
  EXPECT_FALSE(models::FillFromForm(o, lookup, models::ops::Order::info.formKeys));
  const std::string json = models::Encode(o);
  // The list arrives as JSON text within one form field and is decoded into elements. A member
  // left out of that text, such as amount, becomes empty and not "error", because the form lookup
  // is not asked about it.
  EXPECT_NE(json.find(R"("productDetails":[{"name":"Pen","quantity":"2","amount":"",)"),
            std::string::npos)
      << json;
  // Payer members come from flat form keys, so the idType missing from this form does take the
  // lookup's "error".
  EXPECT_NE(json.find(R"("payer":{"name":"Ann","idType":"error","idNum":"110",)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("nationality":""})"), std::string::npos) << json;
}

// ---- Decoding an answer ----

// One decoding case: the text, what it decodes to, and the error: nullptr
// for none, else a piece of the message.
template <class Want>
struct DecodeCase {
  const char* name;
  std::string text;
  Want want;
  // An empty piece is found in any message, so it demands an error without fixing its wording.
  const char* error;
};

// want: nullptr for no error, else a piece of the message.
void ExpectError(const base::Error& err, const char* want) {
  // The null case has to return first, because find() must not be given a null pointer.
  if (want == nullptr) {
    EXPECT_FALSE(err) << err.Message();
    return;
  }
  // Stops here when no error came, so that the message is searched only if there is one.
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(want), std::string::npos) << err.Message();
}

// text decodes into a fresh record as want, with that error.
template <class T>
void ExpectDecodes(const std::string& text, const T& want, const char* error) {
  // The record is compared before the error and whatever the error is, so a case also fixes how
  // much of a faulty text is kept. Comparing the encoded forms needs no equality operator on the
  // records and names the differing member in the failure output.
  T got;
  base::Error err = models::Decode(text, got);
  EXPECT_EQ(models::Encode(got), models::Encode(want));
  ExpectError(err, error);
}

TEST(Decode, AnswerIntoBindCardBack) {
  // Expected fields as name=value pairs; all others stay empty.
  using Case = DecodeCase<std::vector<std::pair<std::string BindCardBack::*, std::string>>>;
  // Two kinds of failure differ here. A value of the wrong type is skipped and reported while
  // later members are still stored; a syntax error, even one after a complete status member,
  // leaves the record untouched. Keys match in any letter case and the last match wins, whether or
  // not its case is exact. Folding covers the Kelvin sign as k and the long s as s; the third key
  // of that row has the Kelvin sign where cardType has a t, so it matches nothing.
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
    BindCardBack want;
    // Each pair holds a pointer to member, so a row names just the fields it expects, and the rest
    // keep their defaults in the wanted record.
    for (const auto& [member, value] : c.want) want.*member = value;
    ExpectDecodes(c.text, want, c.error);
  }
}

TEST(Decode, OrderNestedParts) {
  // Member order matters, as the rows fill this by position: the list first, then the payer.
  // Within the payer the sixth text is the email, and within a product the third is the amount.
  struct Parts {
    List details;
    models::Payer payer;
  };
  using Case = DecodeCase<Parts>;
  // An element of the wrong kind keeps its place as an empty one: [5,{"name":"b"},null,"s"] gives
  // four elements with b second. The error names index 0, not index 3, because the first one is
  // kept, and the null at index 2 is no error. A later null clears a list that was already
  // decoded, unlike a text field, which null leaves alone.
  const Case cases[] = {
      {"payer object and list of objects",
       R"({"payer":{"NAME":"p","email":"e","x":1},"productDetails":[{"name":"a",)"
       R"("amount":"2"},{}]})",
       {std::vector<ProductDetail>{{"a", "", "2", "", ""}, {}}, {"p", "", "", "", "", "e", ""}},
       nullptr},
      {"non-object elements stay zero",
       R"({"productDetails":[5,{"name":"b"},null,"s"]})",
       {std::vector<ProductDetail>{{}, {"b", "", "", "", ""}, {}, {}}, {}},
       "number into field PayOrder.productDetails[0] of type models.ProductDetail"},
      {"member of an element of the wrong kind",
       R"({"productDetails":[{"name":"a"},{"name":true,"amount":"3"}]})",
       {std::vector<ProductDetail>{{"a", "", "", "", ""}, {"", "", "3", "", ""}}, {}},
       "bool into field PayOrder.productDetails[1].name of type string"},
      {"empty list", R"({"productDetails":[]})", {std::vector<ProductDetail>{}, {}}, nullptr},
      {"null list",
       R"({"productDetails":[{"name":"a"}],"productDetails":null})",
       {std::nullopt, {}},
       nullptr},
      {"list not an array",
       R"({"productDetails":{"name":"a"}})",
       {std::nullopt, {}},
       "object into field PayOrder.productDetails of type []models.ProductDetail"},
      {"payer not an object",
       R"({"payer":"p","payer":null})",
       {std::nullopt, {}},
       "string into field PayOrder.payer of type models.Payer"},
      {"payer member of the wrong kind",
       R"({"payer":{"email":1,"idNum":"7"}})",
       {std::nullopt, {"", "", "7", "", "", "", ""}},
       "number into field PayOrder.payer.email of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PayOrder want;
    // Only these two parts are set, so the comparison also fails if a case disturbs another member
    // of the order.
    want.ProductDetails = c.want.details;
    want.Payer = c.want.payer;
    ExpectDecodes(c.text, want, c.error);
  }
}

// ---- The order form's product-detail text ----

TEST(DecodeProductDetails, FormText) {
  using Case = DecodeCase<List>;
  // The text is the list itself and not a whole order, so error paths begin at productDetails[0]
  // without a record name. Literal null is a valid way to say no list, whereas the "error" of an
  // absent key also leaves no list but is reported. With a wrong member type the list is still
  // delivered, and just that member is empty.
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
       R"([{"name":"a","quantity":"2","amount":"3","receiver":"r","description":"d"},{"NAME":"b",)"
       R"("x":"y"}])",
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
    // Both lists are placed in otherwise untouched orders so that Encode can compare them. This
    // keeps null and [] apart, which a comparison of the elements alone would not.
    PayOrder g, w;
    g.ProductDetails = got;
    w.ProductDetails = c.want;
    EXPECT_EQ(models::Encode(g), models::Encode(w));
    ExpectError(err, c.error);
  }
}

}  // namespace
