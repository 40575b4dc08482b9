/*
 * Table-driven checks of how a query string or a form body becomes named lists of values. The
 * query rows feed raw text to ParseQuery and compare the whole result and the error text. The form
 * rows first build a request through MakeRequest, then check whether ParseForm reads the body as
 * well as the query and in what order their values are joined. A malformed pair drops out while
 * its good neighbours stay, so values and error are checked together in both tables.
 */
#include "web/form.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

struct QueryCase {
  // Becomes the last part of the generated test's name, so it must be unique within the table and
  // hold only letters, digits and underscores.
  const char* name;
  const char* query;
  web::Values want;
  const char* err;  // expected error text, "" for none
};

class ParseQueryTable : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ParseQueryTable, ValuesAndError) {
  const QueryCase& c = GetParam();
  base::Error err;
  web::Values got = web::ParseQuery(c.query, &err);
  EXPECT_EQ(got, c.want);
  EXPECT_EQ(err.Message(), c.err);
  // Checks the flag apart from the text: an error that is set but has an empty message would pass
  // the comparison above and fail here.
  EXPECT_EQ(static_cast<bool>(err), std::string(c.err) != "");
}

// With several bad pairs the first bad escape is reported: a=%zz&b=2&c%=3 keeps only b and names
// %zz, not the cut-off escape in the key c%. A semicolon spoils the whole piece between
// ampersands, so a=1;b=2&c=3 keeps only c. Its error also outranks an earlier bad escape, as
// a=%zz&b=1;2 shows. A bare plus decodes to a space, while %2B gives a real plus.
INSTANTIATE_TEST_SUITE_P(
    Form, ParseQueryTable,
    ::testing::Values(
        QueryCase{"Empty", "", {}, ""},
        QueryCase{"Simple", "a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}, ""},
        QueryCase{"DuplicatesKeepOrder", "a=1&a=2&a=", {{"a", {"1", "2", ""}}}, ""},
        QueryCase{"PlusAndEscapes",
                  "name=%E5%BC%A0+%E4%B8%89&x%2By=1%2B1",
                  {{"name", {"张 三"}}, {"x+y", {"1+1"}}},
                  ""},
        QueryCase{"NoEqualsGivesEmptyValue", "flag&k=", {{"flag", {""}}, {"k", {""}}}, ""},
        QueryCase{"SplitAtFirstEquals", "data=a=b==", {{"data", {"a=b=="}}}, ""},
        QueryCase{"EmptyPairsSkipped", "&&a=1&", {{"a", {"1"}}}, ""},
        QueryCase{"CaseKept",
                  "MerchantId=1&merchantId=2",
                  {{"MerchantId", {"1"}}, {"merchantId", {"2"}}},
                  ""},
        QueryCase{"BadEscapeSkipsOnlyItsPair",
                  "a=%zz&b=2&c%=3",
                  {{"b", {"2"}}},
                  "invalid URL escape \"%zz\""},
        QueryCase{"TruncatedEscape", "a=1&b=%4", {{"a", {"1"}}}, "invalid URL escape \"%4\""},
        // The bad escape is quoted as a standard parser quotes it.
        QueryCase{"ControlByteInEscape", "b=%\t1", {}, "invalid URL escape \"%\\t1\""},
        QueryCase{"SemicolonSkipped",
                  "a=1;b=2&c=3",
                  {{"c", {"3"}}},
                  "invalid semicolon separator in query"},
        QueryCase{
            "SemicolonReportWins", "a=%zz&b=1;2", {}, "invalid semicolon separator in query"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

web::Request MakeRequest(std::string method, std::string query, std::string content_type,
                         std::string body) {
  web::Request r;
  r.method = std::move(method);
  r.raw_query = std::move(query);
  // An empty argument means no header at all, not a header with an empty value; the
  // NoContentTypeIsNotAForm row depends on this.
  if (!content_type.empty()) r.headers.Add("Content-Type", content_type);
  r.body = std::move(body);
  return r;
}

struct FormCase {
  const char* name;
  const char* method;
  const char* query;
  const char* content_type;
  const char* body;
  web::Values want;
  // Only whether an error is set; the wording of escape errors is checked in the query table and
  // in BodyErrorReportedBeforeQueryError.
  bool err;
};

class ParseFormTable : public ::testing::TestWithParam<FormCase> {};

TEST_P(ParseFormTable, ValuesAndError) {
  const FormCase& c = GetParam();
  web::Request r = MakeRequest(c.method, c.query, c.content_type, c.body);
  base::Error err;
  // Has to run before the next check, because this call is what fills err.
  EXPECT_EQ(web::ParseForm(r, &err), c.want);
  EXPECT_EQ(static_cast<bool>(err), c.err) << err.Message();
}

const char* kUrlencoded = "application/x-www-form-urlencoded";

// Body values come before query values under the same key: body a=b1&a=b2 with query a=q&z=1 gives
// a = b1, b2, q and z = 1. The method is compared by exact case, so "post" leaves the body unread.
// A body that is skipped for its method or media type is not an error; the query still counts.
INSTANTIATE_TEST_SUITE_P(
    Form, ParseFormTable,
    ::testing::Values(
        FormCase{"GetReadsQueryOnly", "GET", "a=q", kUrlencoded, "a=b", {{"a", {"q"}}}, false},
        FormCase{"PostBodyBeforeQuery",
                 "POST",
                 "a=q&z=1",
                 kUrlencoded,
                 "a=b1&a=b2",
                 {{"a", {"b1", "b2", "q"}}, {"z", {"1"}}},
                 false},
        FormCase{"PutReadsBody", "PUT", "", kUrlencoded, "a=1", {{"a", {"1"}}}, false},
        FormCase{"PatchReadsBody", "PATCH", "", kUrlencoded, "a=1", {{"a", {"1"}}}, false},
        FormCase{"DeleteIgnoresBody", "DELETE", "q=1", kUrlencoded, "a=1", {{"q", {"1"}}}, false},
        FormCase{"HeadIgnoresBody", "HEAD", "q=1", kUrlencoded, "a=1", {{"q", {"1"}}}, false},
        FormCase{"LowerCasePostIsNotPost", "post", "", kUrlencoded, "a=1", {}, false},
        FormCase{"MediaTypeCaseAndParameters",
                 "POST",
                 "",
                 "Application/X-WWW-Form-URLEncoded ; charset=UTF-8",
                 "a=1",
                 {{"a", {"1"}}},
                 false},
        FormCase{"NoContentTypeIsNotAForm", "POST", "q=1", "", "a=1", {{"q", {"1"}}}, false},
        FormCase{"MultipartNotRead",
                 "POST",
                 "",
                 "multipart/form-data; boundary=x",
                 "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--x--\r\n",
                 {},
                 false},
        FormCase{"JsonNotRead", "POST", "", "application/json", "a=1", {}, false},
        FormCase{"BadBodyPairSkipped",
                 "POST",
                 "q=1",
                 kUrlencoded,
                 "a=%G1&b=2",
                 {{"b", {"2"}}, {"q", {"1"}}},
                 true},
        FormCase{"BadQueryPairSkipped",
                 "POST",
                 "q=%&r=1",
                 kUrlencoded,
                 "a=1",
                 {{"a", {"1"}}, {"r", {"1"}}},
                 true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Both parts hold a bad escape, %zb in the body and %zq in the query, so the message shows which
// error is kept.
TEST(Form, BodyErrorReportedBeforeQueryError) {
  web::Request r = MakeRequest("POST", "q=%zq", kUrlencoded, "b=%zb");
  base::Error err;
  web::ParseForm(r, &err);
  EXPECT_EQ(err.Message(), "invalid URL escape \"%zb\"");
}

TEST(Form, FormValuesExactCase) {
  web::Values v = web::ParseQuery("merchantId=1&merchantId=2&content-Type=t");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(web::FormValues(v, "merchantId"), (Strings{"1", "2"}));
  EXPECT_EQ(web::FormValues(v, "content-Type"), (Strings{"t"}));
  // Form keys are not rewritten the way header names are: content-Type stays as sent and is not
  // found under its canonical header spelling.
  EXPECT_TRUE(web::FormValues(v, "MerchantId").empty());
  EXPECT_TRUE(web::FormValues(v, "Content-Type").empty());
}

}  // namespace
