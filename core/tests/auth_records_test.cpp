#include <gtest/gtest.h>

#include "backend/auth_records.hpp"

namespace cq {
namespace {

TEST(AuthRecords, SessionFileForm) {
    const Session session{"a\"ñ", "r\n"};
    EXPECT_EQ(write_session(session), R"({"access_token":"a\"ñ","refresh_token":"r\n"})");
    EXPECT_EQ(read_session(write_session(session)), session);
    EXPECT_EQ(read_session(R"( {"x":1,"refresh_token":"","access_token":""} )"), Session{});

    const std::pair<const char*, const char*> refused[] = {
        {R"(["a","r"])", "invalid type: sequence, expected struct Session"},
        {R"({"access_token":"a"})", "missing field `refresh_token`"},
        {R"({"access_token":"a","refresh_token":null})", "invalid type: null, expected a string"},
        {R"({"access_token":"a","access_token":"b","refresh_token":"r"})",
         "duplicate field `access_token`"},
    };
    for (const auto& [text, error] : refused) {
        EXPECT_EQ(read_session(text).error(), error) << text;
    }
    EXPECT_FALSE(read_session("\xEF\xBB\xBF{\"access_token\":\"a\",\"refresh_token\":\"r\"}"));
}

TEST(AuthRecords, PasswordGrantAnswers) {
    auto grant = read_password_grant_response(
        R"({"access_token":"A","token_type":"bearer","expires_in":3600,"refresh_token":"R","user":{"id":"u"}})");
    ASSERT_TRUE(grant.has_value());
    EXPECT_EQ(grant->access_token, "A");
    EXPECT_EQ(grant->refresh_token, "R");
    EXPECT_EQ(read_password_grant_response(R"({"access_token":"A","refresh_token":null})").error(),
              "invalid type: null, expected a string");
    EXPECT_EQ(read_password_grant_response(R"(["A"])").error(),
              "invalid length 1, expected struct PasswordGrantResponse with 2 elements");

    auto refused = read_supabase_auth_error(R"({"error_description":null,"msg":"m","code":400})");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->error_description, std::nullopt);
    EXPECT_EQ(refused->msg, "m");
    auto empty = read_supabase_auth_error(R"({"error_description":""})");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->error_description, "");
    EXPECT_FALSE(read_supabase_auth_error("<html>Bad Gateway</html>"));
    EXPECT_FALSE(read_supabase_auth_error(""));

    EXPECT_EQ(write_password_grant_body(" A@b.c ", ""), R"({"email":" A@b.c ","password":""})");
}

}  // namespace
}  // namespace cq
