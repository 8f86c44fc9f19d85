#include "platform/local/mask.h"

#include <gtest/gtest.h>

namespace {

TEST(MaskTest, SecretsAreReplaced) {
  const std::pair<const char*, const char*> cases[] = {
      // identifiers
      {"api=x&_sid=abc&method=Do", "api=x&_sid=***&method=Do"},
      {"SID=abc; next", "SID=***; next"},
      {"sid[abc] port[5]", "sid[***] port[5]"},
      {"m_strSid: abc, host: h", "m_strSid: ***, host: h"},
      {R"({"sid":"abc","n":1})", R"({"sid":"***","n":1})"},
      {R"({"_sid" : "a\"b", "n":1})", R"({"_sid" : "***", "n":1})"},
      {R"({"sid":"a\\","n":1})", R"({"sid":"***","n":1})"},
      {R"("{\"sid\":\"abc\",\"n\":1}")", R"("{\"sid\":\"***\",\"n\":1}")"},
      {R"({\"sid\":\"a\\\"b\",\"n\":1})", R"({\"sid\":\"***\",\"n\":1})"},
      {"{'token': 'abc'}", "{'token': '***'}"},
      {"token=abc)", "token=***)"},
      {"X-Auth-Token: abc", "X-Auth-Token: ***"},
      {"failed [h][443][a=1&_sid=abc][timestamp=5]", "failed [h][443][a=1&_sid=***][timestamp=5]"},
      {"_sid=%22abc%22&n=1", "_sid=***&n=1"},
      // passwords
      {"account=a&passwd=p;,]\"w&n=1", "account=a&passwd=***&n=1"},
      {"Password = secret here", "Password = *** here"},
      {"passwd=a b", "passwd=*** b"},
      {R"("password":"a b","n":1)", R"("password":"***","n":1)"},
      {"passwd[a]b] n[1]", "passwd[***] n[1]"},
      {"passwd[unclosed text", "passwd[***"},
      {"password=\"unclosed text", "password=\"***"},
      {"usr=admin&pwd=1234", "usr=admin&pwd=***"},
      {"open rtsp://admin:p@ss@10.0.0.1:554/live failed", "open rtsp://admin:***@10.0.0.1:554/live failed"},
      // headers and fragments of several parts
      {"Cookie: id=abc; smid=def", "Cookie: ***"},
      {"Cookie: id=abc; smid=def\r\nHost: h", "Cookie: ***\r\nHost: h"},
      {R"(curl -H "Cookie: id=abc; smid=def" http://h/)", R"(curl -H "Cookie: ***" http://h/)"},
      {"Set-Cookie: id=abc; Path=/", "Set-Cookie: ***"},
      {"Authorization: Basic YTpi", "Authorization: ***"},
      {R"(&cookie="id=abc; x=y"&n=1)", R"(&cookie="***"&n=1)"},
      {R"(a=1&cookie="id=a]b; x=y"][timestamp=5])", R"(a=1&cookie="***"][timestamp=5])"},
      {"cookie=id=abc; smid=def&n=1", "cookie=***&n=1"},
      {"Cookie[id=abc; x=y], n", "Cookie[***], n"},
      {R"(AuthContent[&timestamp=5&cookie="a] b"] n)", "AuthContent[***] n"},
      {R"(m_strHostAuthContent=[&timestamp=5&cookie="a"], m_strHostCookie=[timestamp=5])",
       "m_strHostAuthContent=[***], m_strHostCookie=[***]"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(local::MaskSecrets(text), expected) << text;
}

TEST(MaskTest, OtherTextStays) {
  const char* const cases[] = {
      "",
      "&timestamp=1700000000",
      "/video/sidewalk.mp4",
      "inside[3] resid=5 aside: x",
      "cookies: 3, tokens=5",
      "sid",
      "wrong password",
      "sid=&passwd=&n=1",
      R"({"sid":"","cookie":""})",
      "m_strHostCookie=[]",
      "rtsp://10.0.0.1:554/a@b",
      "http://user@host/",
      "Failed to open C:\\sid\\x",
  };
  for (const char* text : cases) EXPECT_EQ(local::MaskSecrets(text), text);
}

}  // namespace
