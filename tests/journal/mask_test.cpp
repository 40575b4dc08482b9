// Card data never reaches the journal file unless masking is off.
#include "journal/mask.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "journal/journal.hpp"
#include "support/paths.hpp"

namespace {

using journal::Entry;

TEST(JournalMask, RecordFields) {
  struct Case {
    const char* key;
    const char* value;
    const char* masked;
  };
  const Case cases[] = {
      {"bankCardNumber", "6222020200112233445", "622202*********3445"},
      {"bankCardNum", "6222020200112233", "622202******2233"},     // the order's payer
      {"BankCardNumber", "6222020200112233", "622202******2233"},  // answers match any case
      {"bankCardNumber", "1234567890", "**********"},              // too short to show both ends
      {"bankCardCvv", "123", "***"},
      {"validTerm", "1228", "***"},
      {"idCardNum", "110101199003071234", "110***********1234"},
      {"idNum", "110101199003071234", "110***********1234"},
      {"phoneNumber", "13800138000", "*******8000"},
      {"phoneNum", "13800138000", "*******8000"},
      {"phoneNum", "8000", "****"},
      {"idCardNum", "壹贰叁456789零壹贰叁", "壹贰叁******零壹贰叁"},  // characters, not bytes
      {"bankCardNumber", "", ""},                                     // sent empty stays empty
      {"name", "张三", "张三"},                                       // not card data
      {"merchantUserId", "6222020200112233", "6222020200112233"},
      // The payer's payment code (BARCODE orders) pays like a card number.
      {"authCode", "134567890123456789", "134567********6789"},
      {"authcode", "134567890123456789", "134567********6789"},
      {"authCode", "130000", "******"},
  };
  for (const Case& c : cases) {
    // The same rule in the form, in a request record and in an answer.
    Entry e;
    e.form = {{c.key, c.value}};
    e.record_json = std::string("{\"merchantId\":\"M\",\"") + c.key + "\":\"" + c.value + "\"}";
    e.answer = std::string("{\"") + c.key + "\" : \"" + c.value + "\",\"status\":\"SUCCESS\"}";
    journal::MaskEntry(e);
    EXPECT_EQ(e.form[0].second, c.masked) << c.key << "=" << c.value;
    EXPECT_EQ(e.record_json,
              std::string("{\"merchantId\":\"M\",\"") + c.key + "\":\"" + c.masked + "\"}")
        << c.key;
    EXPECT_EQ(e.answer,
              std::string("{\"") + c.key + "\" : \"" + c.masked + "\",\"status\":\"SUCCESS\"}")
        << c.key;
  }
}

// One binding as the exchange records it: the card data shows up in every
// artefact, in the forms each artefact has.
Entry Binding() {
  Entry e;
  e.kind = "exchange";
  e.route = "/bindCard";
  e.form = {{"merchantId", "M1"},
            {"phoneNumber", "13800138000"},
            {"bankCardNumber", "6222020200112233445"},
            {"name", "张三"},
            {"idCardNum", "110101199003071234"},
            {"validTerm", "1228"},
            {"bankCardCvv", "123"}};
  e.record_json =
      "{\"merchantId\":\"M1\",\"merchantUserId\":\"error\",\"phoneNumber\":\"13800138000\","
      "\"bankCardNumber\":\"6222020200112233445\",\"name\":\"张三\",\"idCardNum\":"
      "\"110101199003071234\",\"validTerm\":\"1228\",\"bankCardCvv\":\"123\",\"hmac\":\"H\"}";
  // Values in the byte order of their keys: bankCardCvv, bankCardNumber,
  // idCardNum, merchantId, merchantUserId, name, phoneNumber, validTerm.
  e.signing_text = "123#6222020200112233445#110101199003071234#M1#error#张三#13800138000#1228#";
  e.answer =
      "{\"bankCardNumber\":\"6222020200112233445\",\"bindCardId\":\"BC1\",\"status\":\"SUCCESS\"}";
  e.answer_signing_text = "6222020200112233445#BC1#SUCCESS#";
  e.console_lines = {"请求成功: SUCCESS"};
  e.reply.body = "请求成功:SUCCESS\n绑卡状态:\nresponse:" + e.answer;
  e.error = "card 6222020200112233445 refused";
  return e;
}

TEST(JournalMask, EscapesHideNothing) {
  struct Case {
    const char* json;
    const char* masked;
  };
  const Case cases[] = {
      // An escaped letter in the key still names the card number.
      {R"({"bank\u0043ardNumber":"6222020200112233"})",
       R"({"bank\u0043ardNumber":"622202******2233"})"},
      // Escaped digits are masked by what they stand for.
      {R"({"phoneNum":"\u00313800138000"})", R"({"phoneNum":"*******8000"})"},
      // A kept end with a quote stays valid JSON.
      {R"({"bankCardNumber":"\"22202020011223\""})", R"({"bankCardNumber":"\"22202******223\""})"},
      // Inside another string the key is text, not a member.
      {R"({"remark":"\"bankCardNumber\":x","a":"b"})",
       R"({"remark":"\"bankCardNumber\":x","a":"b"})"},
  };
  for (const Case& c : cases) {
    Entry e;
    e.answer = c.json;
    e.signing_text = "13800138000#";
    journal::MaskEntry(e);
    EXPECT_EQ(e.answer, c.masked) << c.json;
  }
  Entry e;
  e.answer = R"({"phoneNum":"\u00313800138000"})";
  e.signing_text = "13800138000#";
  journal::MaskEntry(e);
  EXPECT_EQ(e.signing_text, "*******8000#");  // the decoded value, found in the signing text

  // A kept end and the text after it spell the value again: masked too.
  Entry r;
  r.answer = R"({"phoneNum":"111111"})";
  r.console_lines = {"ret: 11111111"};
  journal::MaskEntry(r);
  EXPECT_EQ(r.console_lines[0], "ret: ****1111");

  // A value whose mask holds it again (bytes that decode to five characters,
  // the mask "*" and the last four): masked once, and the mask left alone.
  const std::string raw = "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf";
  const std::string fffd = "\xef\xbf\xbd";
  Entry g;
  g.answer = "{\"phoneNum\":\"" + raw + "\"}";
  g.console_lines = {"ret: " + raw + " and " + raw};
  journal::MaskEntry(g);
  const std::string mask = "*" + fffd + fffd + fffd + fffd;
  EXPECT_EQ(g.console_lines[0], "ret: " + mask + " and " + mask);
}

TEST(JournalMask, EveryArtefact) {
  Entry e = Binding();
  journal::MaskEntry(e);
  EXPECT_EQ(e.signing_text,
            "***#622202*********3445#110***********1234#M1#error#张三#*******8000#***#");
  EXPECT_EQ(e.answer_signing_text, "622202*********3445#BC1#SUCCESS#");
  EXPECT_EQ(e.reply.body,
            "请求成功:SUCCESS\n绑卡状态:\nresponse:{\"bankCardNumber\":\"622202*********3445\","
            "\"bindCardId\":\"BC1\",\"status\":\"SUCCESS\"}");
  EXPECT_EQ(e.error, "card 622202*********3445 refused");
  EXPECT_NE(e.record_json.find("\"merchantUserId\":\"error\""), std::string::npos);
  EXPECT_NE(e.record_json.find("\"bankCardCvv\":\"***\""), std::string::npos);
  EXPECT_EQ(e.record_json.find("1228"), std::string::npos);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every byte the store left on disk: the file and its WAL companions.
std::string DiskBytes(const testsupport::TempDir& dir) {
  std::string all;
  for (const auto& f : std::filesystem::directory_iterator(dir.path()))
    all += Slurp(f.path().string());
  return all;
}

TEST(JournalMask, DatabaseFileHoldsNoCardNumber) {
  for (bool mask : {true, false}) {
    testsupport::TempDir dir;
    journal::JournalOptions o;
    o.path = dir.Join("j.sqlite");
    o.mask = mask;
    auto j = journal::Journal::Open(o, nullptr);
    j->Record(Binding());
    Entry barcode;
    barcode.kind = "exchange";
    barcode.route = "/order";
    barcode.form = {{"paymentModeCode", "BARCODE"}, {"authCode", "134567890123456789"}};
    barcode.record_json = "{\"paymentModeCode\":\"BARCODE\",\"authCode\":\"134567890123456789\"}";
    barcode.signing_text = "134567890123456789#BARCODE#";
    barcode.console_lines = {"response: {\"authCode\":\"134567890123456789\"}"};
    j->Record(barcode);
    j->Flush();
    // Read while the journal is open, so the WAL still holds the writes.
    std::string bytes = DiskBytes(dir);
    ASSERT_NE(bytes.find("BC1"), std::string::npos) << "the entry was written";
    for (const char* secret :
         {"6222020200112233445", "110101199003071234", "13800138000", "134567890123456789"})
      EXPECT_EQ(bytes.find(secret) != std::string::npos, !mask) << secret << " mask=" << mask;
  }
}

}  // namespace
