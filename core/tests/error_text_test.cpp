/*
 * Checks the backend's error-text helpers and the API base address lookup against fixed tables of
 * inputs and expected strings. One table maps HTTP status numbers to display text; another runs
 * each error body through three readers and two message builders. ApiUrlVariable snapshots the
 * address variable and puts it back when it goes out of scope, so each ApiBaseUrl case can set,
 * unset and overwrite it freely.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/api_base_url.hpp"
#include "backend/error_text.hpp"

namespace cq {
namespace {

// Known statuses read as the number, a space and the reason phrase. Numbers with no phrase keep
// the number and add the unknown marker; that includes gaps inside known ranges such as 306 or
// 419, values past 511, and 0.
TEST(ErrorText, StatusTexts) {
    const std::pair<std::uint16_t, const char*> cases[] = {
        {300, "300 Multiple Choices"},
        {308, "308 Permanent Redirect"},
        {400, "400 Bad Request"},
        {401, "401 Unauthorized"},
        {413, "413 Payload Too Large"},
        {418, "418 I'm a teapot"},
        {422, "422 Unprocessable Entity"},
        {429, "429 Too Many Requests"},
        {451, "451 Unavailable For Legal Reasons"},
        {502, "502 Bad Gateway"},
        {511, "511 Network Authentication Required"},
        {306, "306 <unknown status code>"},
        {419, "419 <unknown status code>"},
        {499, "499 <unknown status code>"},
        {509, "509 <unknown status code>"},
        {520, "520 <unknown status code>"},
        {999, "999 <unknown status code>"},
        {0, "0 <unknown status code>"},
    };
    for (const auto& [status, text] : cases) {
        EXPECT_EQ(http_status_text(status), text);
    }
}

TEST(ErrorText, ErrorMessageTable) {
    struct Case {
        std::uint16_t status;
        const char* body;
        const char* api_text;
        const char* analyze_text;
    };
    // A code string gives "code: error" for both columns, even when the code is empty (": e"). A
    // missing or null code leaves the API text as the bare error, possibly empty, while the
    // analyze text falls back to the no-detail message with the status text. A body that is not
    // JSON, lacks an error field or repeats a key falls back in both columns.
    const Case cases[] = {
        {429, R"({"error":"demasiadas","code":"RATE_LIMITED"})", "RATE_LIMITED: demasiadas",
         "RATE_LIMITED: demasiadas"},
        {429, R"({"error":"demasiadas"})", "demasiadas",
         "fallo sin detalle (429 Too Many Requests)"},
        {400, R"({"error":"mal","code":null})", "mal", "fallo sin detalle (400 Bad Request)"},
        {429, R"({"error":"e","code":""})", ": e", ": e"},
        {429, R"({"error":""})", "", "fallo sin detalle (429 Too Many Requests)"},
        {429, "", "fallo sin detalle (429 Too Many Requests)",
         "fallo sin detalle (429 Too Many Requests)"},
        {429, "<html>busy</html>", "fallo sin detalle (429 Too Many Requests)",
         "fallo sin detalle (429 Too Many Requests)"},
        {429, R"({"message":"solo mensaje"})", "fallo sin detalle (429 Too Many Requests)",
         "fallo sin detalle (429 Too Many Requests)"},
        {499, "nope", "fallo sin detalle (499 <unknown status code>)",
         "fallo sin detalle (499 <unknown status code>)"},
        {422, R"({"error":"x","code":"Y","error":"z"})",
         "fallo sin detalle (422 Unprocessable Entity)",
         "fallo sin detalle (422 Unprocessable Entity)"},
    };
    for (const auto& c : cases) {
        // The save-analysis reader must agree with the plain API reader on every row, so both feed
        // error_message and share one expected column.
        EXPECT_EQ(error_message(c.status, read_api_error_body(c.body)), c.api_text) << c.body;
        EXPECT_EQ(error_message(c.status, read_save_analysis_error_response(c.body)), c.api_text)
            << c.body;
        EXPECT_EQ(error_text_from_analyze_body(c.status, read_analyze_error_response(c.body)),
                  c.analyze_text)
            << c.body;
    }
}

// Restores the variable as it was, whatever the test did to it.
class ApiUrlVariable {
  public:
    ApiUrlVariable() {
        // The value is copied at once because later setenv calls may overwrite the storage getenv
        // points to.
        if (const char* value = std::getenv(kName)) {
            saved_ = value;
        }
    }
    ~ApiUrlVariable() {
        if (saved_) {
            setenv(kName, saved_->c_str(), 1);
        } else {
            unsetenv(kName);
        }
    }
    static constexpr const char* kName = "CORVANTIQUELL_API_URL";

  private:
    std::optional<std::string> saved_;
};

TEST(ApiBaseUrl, ReadAnewAtEveryCall) {
    ApiUrlVariable guard;
    unsetenv(ApiUrlVariable::kName);
    // With the variable unset the lookup yields the built-in default, which must be an https
    // address with no trailing slash.
    EXPECT_EQ(api_base_url(), kDefaultApiBaseUrl);
    EXPECT_TRUE(kDefaultApiBaseUrl.starts_with("https://"));
    EXPECT_FALSE(kDefaultApiBaseUrl.ends_with("/"));

    // Exactly as set: the address is read only together with each request's path.
    for (const char* value :
         {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", " x ", "", " \t\r\n",
          "\x01\x1f http://127.0.0.1:8080/ \x1f", "\thttp://12\t7.0.0.1:80\r\n80/a\nb\r\n",
          "http://a b\x7f", "http://ñ.example"}) {
        setenv(ApiUrlVariable::kName, value, 1);
        // Every value comes back byte for byte, with no trimming of spaces or control characters
        // and no slash removal. An empty string is returned as empty, not replaced by the default.
        EXPECT_EQ(api_base_url(), value) << value;
    }
    for (const char* invalid : {"http://bad\xFF", "\xED\xA0\x80"}) {
        setenv(ApiUrlVariable::kName, invalid, 1);
        // These two values are refused, and the lookup returns the default instead.
        EXPECT_EQ(api_base_url(), kDefaultApiBaseUrl) << invalid;
    }
}

}  // namespace
}  // namespace cq
