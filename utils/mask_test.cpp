#include "utils/mask.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace utils
