#include "utils/mask.h"

#include <gtest/gtest.h>

#include <functional>

namespace utils {
namespace {

TEST(MaskSecrets, ConnectionForms) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // MySQL connection texts, the password holding "@", ":", ";" and "}"
      {"root:secret@tcp(127.0.0.1:3306)/db", "root:***@tcp(127.0.0.1:3306)/db"},
      {"gwreader:Pw;1@x:}y@tcp(127.0.0.1:3306)/gwtest?charset=utf8",
       "gwreader:***@tcp(127.0.0.1:3306)/gwtest?charset=utf8"},
      {"u:p@unix(/run/mysqld.sock)/db", "u:***@unix(/run/mysqld.sock)/db"},
      {"u:p@/db", "u:***@/db"},
      {"u@tcp(h)/db", "u@tcp(h)/db"},
      {"DSN : a:b:c@tcp(h:1)/d", "DSN : a:***@tcp(h:1)/d"},
      // URLs
      {"postgresql://pg:s3cr@t@127.0.0.1:5432/db?sslmode=disable",
       "postgresql://pg:***@127.0.0.1:5432/db?sslmode=disable"},
      {"postgres://127.0.0.1/db?user=u&password=x&sslmode=disable",
       "postgres://127.0.0.1/db?user=u&password=***&sslmode=disable"},
      {"http://host/path", "http://host/path"},
      // key=value texts
      {"host=127.0.0.1 port=5 user=pg password=abc dbname=x", "host=127.0.0.1 port=5 user=pg password=*** dbname=x"},
      {"host=h password='a b''c' dbname=x", "host=h password=*** dbname=x"},
      {"server=h;user id=sa;password=x;y;port=1433", "server=h;user id=sa;password=***;y;port=1433"},
      {"server=h;Password=\"a;b\";port=1", "server=h;Password=***;port=1"},
      {"Driver={FreeTDS};Server={h};UID={sa};PWD={p;w}}d};Port={1}",
       "Driver={FreeTDS};Server={h};UID={sa};PWD=***;Port={1}"},
      {"nothing secret here", "nothing secret here"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.want) << c.in;
}

TEST(MaskSecrets, KnownSecretsAnywhere) {
  EXPECT_EQ(MaskSecrets("Access denied (using password: YES) for Pw;1@x:}y", {"Pw;1@x:}y"}),
            "Access denied (using password: YES) for ***");
  EXPECT_EQ(MaskSecrets("a pw pw b", {"pw", ""}), "a *** *** b");
}

// Passwords holding every character some form takes for a separator or a
// quote, each written as its form's client reads it: the masked text is the
// text with the written password replaced by the mask, and no 3-character
// piece of the password is left.
TEST(MaskConnection, EveryFormHidesThePasswordAsItsClientReadsIt) {
  const std::string passwords[] = {"Zq;Xk:Wv@Yj", "Zq Xk'Wv\"Yj", "Zq\\Xk=Wv&Yj", "Zq{Xk}Wv}}Yj", "Zq/Xk?Wv#Yj%",
                                   "Zq;Xk=Wv;Yj"};
  auto pct = [](const std::string& pw) {
    std::string out;
    for (unsigned char c : pw) {
      if (std::isalnum(c)) {
        out.push_back(static_cast<char>(c));
      } else {
        char b[4];
        std::snprintf(b, sizeof b, "%%%02X", c);
        out += b;
      }
    }
    return out;
  };
  auto escaped = [](const std::string& pw, const std::string& special, char esc, bool doubled) {
    std::string out;
    for (char c : pw) {
      if (special.find(c) != std::string::npos) out.push_back(doubled ? c : esc);
      out.push_back(c);
    }
    return out;
  };
  struct Form {
    const char* name;
    ConnForm form;
    std::string before, after;
    std::function<std::string(const std::string&)> write;
  };
  const Form forms[] = {
      {"mysql", ConnForm::kMySql, "gw:", "@tcp(127.0.0.1:3306)/plant?charset=utf8", [](auto& p) { return p; }},
      {"mysql unix", ConnForm::kMySql, "gw:", "@unix(/run/mysqld/mysqld.sock)/plant", [](auto& p) { return p; }},
      {"libpq quoted", ConnForm::kLibpq, "host=127.0.0.1 port=5432 user=gw password=", " dbname=plant",
       [&](auto& p) { return "'" + escaped(p, "'\\", '\\', false) + "'"; }},
      {"libpq plain", ConnForm::kLibpq, "host=127.0.0.1 user=gw sslmode=disable password=", " dbname=plant",
       [&](auto& p) { return escaped(p, " '\\", '\\', false); }},
      {"libpq last", ConnForm::kLibpq, "dbname=plant user=gw password = ", "", [&](auto& p) {
         return "'" + escaped(p, "'\\", '\\', false) + "'";
       }},
      {"libpq uri", ConnForm::kLibpq, "postgresql://gw:", "@127.0.0.1:5432/plant?sslmode=disable", pct},
      {"libpq uri query", ConnForm::kLibpq, "postgres://127.0.0.1/plant?user=gw&password=", "&connect_timeout=3", pct},
      {"sql server double", ConnForm::kKeyValues, "server=127.0.0.1;user id=sa;password=", ";database=plant",
       [&](auto& p) { return "\"" + escaped(p, "\"", '"', true) + "\""; }},
      {"sql server single", ConnForm::kKeyValues, "Server=127.0.0.1,1433; UID=sa; PWD = ", "",
       [&](auto& p) { return "'" + escaped(p, "'", '\'', true) + "'"; }},
      {"odbc", ConnForm::kOdbc, "Driver={FreeTDS};Server={127.0.0.1};UID={sa};PWD=", ";Port={1433};",
       [&](auto& p) { return "{" + escaped(p, "}", '}', true) + "}"; }},
      {"redis", ConnForm::kUrl, "redis://gw:", "@127.0.0.1:6379/2", pct},
  };
  for (const auto& f : forms) {
    for (const auto& pw : passwords) {
      const std::string text = f.before + f.write(pw) + f.after;
      std::vector<std::string> secrets;
      const std::string masked = MaskConnection(f.form, text, &secrets);
      EXPECT_EQ(masked, f.before + "***" + f.after) << f.name << ": " << text;
      EXPECT_EQ(secrets, std::vector<std::string>{pw}) << f.name << ": " << text;
      for (size_t i = 0; i + 3 <= pw.size(); ++i)
        EXPECT_EQ(masked.find(pw.substr(i, 3)), std::string::npos) << f.name << ": " << text << " -> " << masked;
    }
  }
}

TEST(MaskConnection, TextsAsTheirClientsReadThem) {
  struct Case {
    ConnForm form;
    std::string in, want;
  };
  const Case cases[] = {
      // libpq ends a plain value at a blank only: ";", ":" and "@" are in it
      {ConnForm::kLibpq, "host=127.0.0.1 user=u password=ab;cd:ef@gh dbname=d",
       "host=127.0.0.1 user=u password=*** dbname=d"},
      {ConnForm::kLibpq, "host=h password='a b'dbname=d", "host=h password='***'dbname=d"},
      {ConnForm::kLibpq, "host=h sslpassword=k user=u", "host=h sslpassword=*** user=u"},
      {ConnForm::kLibpq, "postgresql://u:p?w:d@h/db?password=q", "postgresql://u:***@h/db?password=***"},
      {ConnForm::kLibpq, "host=h user=u dbname=d", "host=h user=u dbname=d"},
      // a value that reads empty hides nothing
      {ConnForm::kLibpq, "host=h password='' sslpassword=k", "host=h password='' sslpassword=***"},
      {ConnForm::kLibpq, "sslpassword=k password=\\", "sslpassword=*** password=\\"},
      {ConnForm::kKeyValues, "server=h;password=\"\";pwd=x", "server=h;password=\"\";pwd=***"},
      // the SQL Server form ends a plain value at ";"
      {ConnForm::kKeyValues, "server=h;user id=u;password=ab;extra=cd", "server=h;user id=u;password=***;extra=cd"},
      {ConnForm::kKeyValues, "server=h;password={ab};", "server=h;password=***;"},
      {ConnForm::kOdbc, "Server={h};PWD=plain;Port=1", "Server={h};PWD=***;Port=1"},
      // the MySQL form: credentials before the last "@" ahead of the last "/"
      {ConnForm::kMySql, "u:a@b/c:d@tcp(h:1)/db", "u:***@tcp(h:1)/db"},
      {ConnForm::kMySql, "u@tcp(h:1)/db", "u@tcp(h:1)/db"},
      {ConnForm::kUrl, "redis://h:6379/0", "redis://h:6379/0"},
      {ConnForm::kUrl, "redis://:only@h", "redis://:***@h"},
      // texts that do not read: everything after the user name hidden
      {ConnForm::kLibpq, "host=h user=u password='ab cd dbname=d", "host=h user=u ***"},
      {ConnForm::kLibpq, "host=h user=u passwort=abc", "host=h user=u ***"},
      {ConnForm::kLibpq, "password=x host=h user=u junk", "***"},
      {ConnForm::kLibpq, "postgresql://u:a%zz@h/d", "postgresql://u:***"},
      {ConnForm::kKeyValues, "server=h;user id=u;password=ab;cd:ef@gh;database=d", "server=h;user id=u;***"},
      {ConnForm::kKeyValues, "server=h;pwd=\"open", "***"},
      {ConnForm::kMySql, "u:secret@tcp(h:1)", "u:***"},
      {ConnForm::kUrl, "redis://u:ab/cd@h:6379", "redis://u:***"},
      {ConnForm::kUrl, "redis://u:ab%@h", "redis://u:***"},
      {ConnForm::kUrl, "no url here", "***"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskConnection(c.form, c.in), c.want) << c.in;
}

TEST(ReadKeyValues, QuotesBracesAndErrors) {
  std::vector<KeyValue> kv;
  std::string err;
  ASSERT_TRUE(ReadKeyValues(" Server = h ;;PWD=\"a;\"\"b\" ; x='c''d'", false, kv, &err)) << err;
  ASSERT_EQ(kv.size(), 3u);
  EXPECT_EQ(kv[0].key, "server");
  EXPECT_EQ(kv[0].value, "h");
  EXPECT_EQ(kv[1].value, "a;\"b");
  EXPECT_EQ(kv[2].value, "c'd");
  ASSERT_TRUE(ReadKeyValues("PWD={a;}}b};UID={\"u\"}", true, kv, &err)) << err;
  EXPECT_EQ(kv[0].value, "a;}b");
  EXPECT_EQ(kv[1].value, "\"u\"");
  for (auto [text, want] : {std::pair{"a=1;b", "a part without"}, {"=1", "empty key"},
                            {"a=\"1", "unterminated quote"}, {"a='1'x", "text after a quoted value"}}) {
    EXPECT_FALSE(ReadKeyValues(text, false, kv, &err)) << text;
    EXPECT_NE(err.find(want), std::string::npos) << text << ": " << err;
  }
}

}  // namespace
}  // namespace utils
