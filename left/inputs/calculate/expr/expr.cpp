/*
 * Lexes, parses and evaluates the small expression language used by calculated tags. Lex turns the
 * text into tokens that end in one End token. Parser builds a tree of Nodes by recursive descent
 * and resolves each function name against the given table at parse time. Eval walks the tree with
 * a map of parameter values and yields a Value that is none, a number, a boolean or a text. Parse
 * problems are thrown as ParseError and become an empty optional from Expression::Parse.
 * Evaluation problems are thrown as EvalError and become false with a message from
 * Expression::Evaluate.
 */
#include "left/inputs/calculate/expr/expr.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace left::inputs::calculate::expr {

std::string_view TypeName(const Value& v) {
  // Indices follow Value's alternatives: 1 is number, 2 is boolean, 3 is text. Anything else,
  // including the empty alternative, reports "none".
  switch (v.index()) {
    case 1:
      return "number";
    case 2:
      return "boolean";
    case 3:
      return "text";
    default:
      return "none";
  }
}

namespace {

// Deeper nesting is refused at parse, which bounds the recursion of the
// parser (kMaxDepth) and of the evaluator and the tree's clean-up (kMaxHeight).
constexpr int kMaxDepth = 200;
// Depth counts nested Ternary and Unary calls. Height is checked as well because a chain such as
// 1+1+1+... is built by a loop, not by recursion, yet produces a tall tree that evaluation and
// destruction recurse through.
constexpr int kMaxHeight = 1000;

enum class Tok {
  End,
  Number,
  Text,
  True,
  False,
  Param,  // [name] or a bare name
  Call,   // a bare name directly followed by "("
  LParen,
  RParen,
  Comma,
  Question,
  Colon,
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  Power,  // "**"
  Caret,  // "^", the same exponent
  Not,
  And,
  Or,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
};

// pos is the byte offset of the token's first character, and At reports it counting from 1.
struct Token {
  Tok kind = Tok::End;
  std::size_t pos = 0;
  double number = 0;
  std::string text;  // a text literal, parameter or function name
};

struct ParseError {
  std::string message;
};

// Bytes from 0x80 up count as letters, so UTF-8 names pass through unchanged. Digits and dots may
// follow the first character, which lets dotted tag ids be bare names.
bool IsNameStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool IsNameChar(unsigned char c) { return IsNameStart(c) || std::isdigit(c) || c == '.'; }

std::string At(std::size_t pos) { return " at position " + std::to_string(pos + 1); }

std::vector<Token> Lex(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (true) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    // Whitespace is skipped before every token, and the final End token records the input's length
    // as its position.
    Token t;
    t.pos = i;
    if (i >= s.size()) {
      out.push_back(t);
      return out;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    auto two = [&](char next) { return i + 1 < s.size() && s[i + 1] == next; };
    // A number starts with a digit, or with a dot followed by a digit, so ".5" is a number but a
    // lone "." is not.
    if (std::isdigit(c) || (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      std::size_t start = i;
      // Hexadecimal literals hold integers only, and "0x" with no digits after it is an error.
      if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        i += 2;
        std::size_t digits = i;
        uint64_t v = 0;
        while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) {
          unsigned char d = static_cast<unsigned char>(s[i]);
          v = v * 16 + static_cast<uint64_t>(std::isdigit(d) ? d - '0' : std::tolower(d) - 'a' + 10);
          i++;
        }
        if (i == digits) throw ParseError{"bad hexadecimal number" + At(start)};
        t.number = static_cast<double>(v);
      } else {
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
        if (i < s.size() && s[i] == '.') {
          i++;
          while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
        }
        // An exponent is taken only when digits follow it. Otherwise the 'e' is left in place, and
        // the name-character check below rejects the number.
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
          std::size_t e = i + 1;
          if (e < s.size() && (s[e] == '+' || s[e] == '-')) e++;
          if (e < s.size() && std::isdigit(static_cast<unsigned char>(s[e]))) {
            i = e;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
          }
        }
        // from_chars must consume exactly the scanned characters; anything else is reported as a
        // bad number.
        auto r = std::from_chars(s.data() + start, s.data() + i, t.number);
        if (r.ec == std::errc::result_out_of_range) {
          t.number = HUGE_VAL;  // only overflow: a literal has no sign here
        } else if (r.ec != std::errc() || r.ptr != s.data() + i) {
          throw ParseError{"bad number" + At(start)};
        }
      }
      // A number directly followed by a name character is refused rather than split into two
      // tokens, so "2x" and "1.2.3" both fail.
      if (i < s.size() && IsNameChar(static_cast<unsigned char>(s[i]))) {
        throw ParseError{"bad number" + At(start)};
      }
      t.kind = Tok::Number;
      out.push_back(std::move(t));
      continue;
    }
    if (c == '\'' || c == '"') {
      char quote = static_cast<char>(c);
      i++;
      while (true) {
        if (i >= s.size()) throw ParseError{"unterminated text" + At(t.pos)};
        char ch = s[i++];
        if (ch == quote) break;
        // A backslash at the very end is kept as text, and the loop then reports the text as
        // unterminated.
        if (ch == '\\' && i < s.size()) {
          char e = s[i++];
          switch (e) {
            case 'n':
              t.text += '\n';
              break;
            case 't':
              t.text += '\t';
              break;
            case 'r':
              t.text += '\r';
              break;
            default:
              t.text += e;  // \\ \' \" and any other character as itself
          }
          continue;
        }
        t.text += ch;
      }
      t.kind = Tok::Text;
      out.push_back(std::move(t));
      continue;
    }
    if (c == '[') {
      // A bracketed parameter is everything up to the next ']', spaces included, so "[ d.a ]"
      // names " d.a ". Brackets do not nest.
      std::size_t close = s.find(']', i + 1);
      if (close == std::string_view::npos) throw ParseError{"unterminated parameter" + At(i)};
      t.kind = Tok::Param;
      t.text.assign(s.substr(i + 1, close - i - 1));
      i = close + 1;
      out.push_back(std::move(t));
      continue;
    }
    if (IsNameStart(c)) {
      std::size_t start = i;
      while (i < s.size() && IsNameChar(static_cast<unsigned char>(s[i]))) i++;
      t.text.assign(s.substr(start, i - start));
      // Looks past spaces for '(' so "max (" is still a call. true and false are tested first, so
      // they never become calls or parameters.
      std::size_t j = i;
      while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) j++;
      if (t.text == "true") {
        t.kind = Tok::True;
      } else if (t.text == "false") {
        t.kind = Tok::False;
      } else if (j < s.size() && s[j] == '(') {
        t.kind = Tok::Call;
      } else {
        t.kind = Tok::Param;
      }
      out.push_back(std::move(t));
      continue;
    }
    std::size_t len = 1;
    switch (c) {
      case '(':
        t.kind = Tok::LParen;
        break;
      case ')':
        t.kind = Tok::RParen;
        break;
      case ',':
        t.kind = Tok::Comma;
        break;
      case '?':
        t.kind = Tok::Question;
        break;
      case ':':
        t.kind = Tok::Colon;
        break;
      case '+':
        t.kind = Tok::Plus;
        break;
      case '-':
        t.kind = Tok::Minus;
        break;
      case '*':
        if (two('*')) {
          t.kind = Tok::Power;
          len = 2;
        } else {
          t.kind = Tok::Star;
        }
        break;
      case '^':
        t.kind = Tok::Caret;
        break;
      case '/':
        t.kind = Tok::Slash;
        break;
      case '%':
        t.kind = Tok::Percent;
        break;
      case '!':
        if (two('=')) {
          t.kind = Tok::Ne;
          len = 2;
        } else {
          t.kind = Tok::Not;
        }
        break;
      case '=':
        // A lone "=", "&" or "|" is an error, not an assignment or a bitwise operator.
        if (!two('=')) throw ParseError{"unexpected \"=\" (comparison is \"==\")" + At(i)};
        t.kind = Tok::Eq;
        len = 2;
        break;
      case '<':
        t.kind = two('=') ? Tok::Le : Tok::Lt;
        len = two('=') ? 2 : 1;
        break;
      case '>':
        t.kind = two('=') ? Tok::Ge : Tok::Gt;
        len = two('=') ? 2 : 1;
        break;
      case '&':
        if (!two('&')) throw ParseError{"unexpected \"&\"" + At(i)};
        t.kind = Tok::And;
        len = 2;
        break;
      case '|':
        if (!two('|')) throw ParseError{"unexpected \"|\"" + At(i)};
        t.kind = Tok::Or;
        len = 2;
        break;
      default:
        throw ParseError{"unexpected character \"" + std::string(1, static_cast<char>(c)) + "\"" + At(i)};
    }
    i += len;
    out.push_back(std::move(t));
  }
}

std::string_view OpText(Tok k) {
  switch (k) {
    case Tok::Plus:
      return "+";
    case Tok::Minus:
      return "-";
    case Tok::Star:
      return "*";
    case Tok::Slash:
      return "/";
    case Tok::Percent:
      return "%";
    case Tok::Power:
      return "**";
    case Tok::Caret:
      return "^";
    case Tok::Not:
      return "!";
    case Tok::And:
      return "&&";
    case Tok::Or:
      return "||";
    case Tok::Eq:
      return "==";
    case Tok::Ne:
      return "!=";
    case Tok::Lt:
      return "<";
    case Tok::Le:
      return "<=";
    case Tok::Gt:
      return ">";
    case Tok::Ge:
      return ">=";
    default:
      return "?";
  }
}

}  // namespace

// height is one more than the tallest child, and a leaf has 1. kids holds, by kind, the operand,
// the two sides, the condition and both branches, or the call arguments.
struct Expression::Node {
  enum class Kind { Literal, Param, Call, Unary, Binary, Ternary };
  Kind kind = Kind::Literal;
  Tok op = Tok::End;
  Value value;       // Literal
  std::string name;  // Param, Call
  Function fn;       // Call
  std::vector<std::unique_ptr<Node>> kids;
  int height = 1;
};

namespace {

using Node = Expression::Node;
using NodePtr = std::unique_ptr<Node>;

class Parser {
 public:
  Parser(std::vector<Token> toks, const Functions& fns) : toks_(std::move(toks)), fns_(fns) {}

  // Rejects empty input, and also trailing tokens such as the second number in "1 2".
  NodePtr Whole() {
    if (Peek().kind == Tok::End) throw ParseError{"empty expression"};
    NodePtr n = Ternary();
    if (Peek().kind != Tok::End) throw ParseError{"unexpected " + Describe(Peek()) + At(Peek().pos)};
    return n;
  }

 private:
  const Token& Peek() const { return toks_[pos_]; }
  // Never steps past the final End token, so Peek stays valid after the input runs out.
  const Token& Next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }
  bool Accept(Tok k) {
    if (Peek().kind != k) return false;
    Next();
    return true;
  }
  void Expect(Tok k, const char* what) {
    if (!Accept(k)) throw ParseError{std::string("expected ") + what + ", found " + Describe(Peek()) + At(Peek().pos)};
  }
  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Tok::End:
        return "end of expression";
      case Tok::Number:
        return "a number";
      case Tok::Text:
        return "a text";
      case Tok::True:
      case Tok::False:
        return "a boolean";
      case Tok::Param:
        return "parameter \"" + t.text + "\"";
      case Tok::Call:
        return "function \"" + t.text + "\"";
      case Tok::LParen:
        return "\"(\"";
      case Tok::RParen:
        return "\")\"";
      case Tok::Comma:
        return "\",\"";
      case Tok::Question:
        return "\"?\"";
      case Tok::Colon:
        return "\":\"";
      default:
        return "\"" + std::string(OpText(t.kind)) + "\"";
    }
  }

  // Counts recursion on the parser's own stack. The destructor undoes the count even when a
  // ParseError unwinds through it.
  struct Depth {
    explicit Depth(int& d) : d_(d) {
      if (++d_ > kMaxDepth) throw ParseError{"expression nested too deeply"};
    }
    ~Depth() { d_--; }
    int& d_;
  };

  static NodePtr Make(Node::Kind kind, Tok op, std::vector<NodePtr> kids) {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->op = op;
    n->kids = std::move(kids);
    for (const auto& k : n->kids) n->height = std::max(n->height, k->height + 1);
    if (n->height > kMaxHeight) throw ParseError{"expression nested too deeply"};
    return n;
  }
  // Used for calls, whose arguments are attached one by one after Make, so the height check is
  // repeated for each argument.
  static void Grow(Node& n, const Node& kid) {
    n.height = std::max(n.height, kid.height + 1);
    if (n.height > kMaxHeight) throw ParseError{"expression nested too deeply"};
  }
  static NodePtr Bin(Tok op, NodePtr l, NodePtr r) {
    std::vector<NodePtr> k;
    k.push_back(std::move(l));
    k.push_back(std::move(r));
    return Make(Node::Kind::Binary, op, std::move(k));
  }

  // Right-associative, because both branches are full ternaries: "a ? b : c ? d : e" groups as "a
  // ? b : (c ? d : e)".
  NodePtr Ternary() {
    Depth d(depth_);
    NodePtr cond = Or();
    if (!Accept(Tok::Question)) return cond;
    NodePtr a = Ternary();
    Expect(Tok::Colon, "\":\"");
    NodePtr b = Ternary();
    std::vector<NodePtr> k;
    k.push_back(std::move(cond));
    k.push_back(std::move(a));
    k.push_back(std::move(b));
    return Make(Node::Kind::Ternary, Tok::Question, std::move(k));
  }

  // One left-associative level: `next` parses the operands.
  template <class F>
  NodePtr Level(std::initializer_list<Tok> ops, F next) {
    // The loop folds each new operand onto the tree built so far, so "8-2-1" becomes (8-2)-1 = 5
    // without extra recursion.
    NodePtr l = (this->*next)();
    while (true) {
      Tok k = Peek().kind;
      bool match = false;
      for (Tok o : ops) match = match || o == k;
      if (!match) return l;
      Next();
      l = Bin(k, std::move(l), (this->*next)());
    }
  }
  // Precedence, loosest first: ternary, ||, &&, == and !=, comparisons, + and -, then *, / and %,
  // then prefix operators, then the power operators.
  NodePtr Or() { return Level({Tok::Or}, &Parser::And); }
  NodePtr And() { return Level({Tok::And}, &Parser::Equality); }
  NodePtr Equality() { return Level({Tok::Eq, Tok::Ne}, &Parser::Compare); }
  NodePtr Compare() { return Level({Tok::Lt, Tok::Le, Tok::Gt, Tok::Ge}, &Parser::Additive); }
  NodePtr Additive() { return Level({Tok::Plus, Tok::Minus}, &Parser::Multiplicative); }
  NodePtr Multiplicative() { return Level({Tok::Star, Tok::Slash, Tok::Percent}, &Parser::Unary); }

  NodePtr Unary() {
    Depth d(depth_);
    Tok k = Peek().kind;
    // Prefix operators bind looser than power, so "-2^2" parses as -(2^2) = -4.
    if (k == Tok::Minus || k == Tok::Plus || k == Tok::Not) {
      Next();
      std::vector<NodePtr> kids;
      kids.push_back(Unary());
      return Make(Node::Kind::Unary, k, std::move(kids));
    }
    NodePtr base = Primary();
    Tok p = Peek().kind;
    // The exponent is parsed by Unary, which makes power right-associative and allows a signed
    // exponent: "2^3^2" is 2^9 = 512 and "2^-1" is 0.5.
    if (p == Tok::Power || p == Tok::Caret) {
      Next();
      return Bin(p, std::move(base), Unary());
    }
    return base;
  }

  NodePtr Primary() {
    const Token& t = Next();
    switch (t.kind) {
      case Tok::Number: {
        auto n = Make(Node::Kind::Literal, Tok::End, {});
        n->value = t.number;
        return n;
      }
      case Tok::Text: {
        auto n = Make(Node::Kind::Literal, Tok::End, {});
        n->value = t.text;
        return n;
      }
      case Tok::True:
      case Tok::False: {
        auto n = Make(Node::Kind::Literal, Tok::End, {});
        n->value = t.kind == Tok::True;
        return n;
      }
      case Tok::Param: {
        auto n = Make(Node::Kind::Param, Tok::End, {});
        n->name = t.text;
        return n;
      }
      case Tok::Call: {
        // Functions are resolved here, so an unknown name fails the parse. The argument count is
        // left for the function to check at evaluation.
        auto it = fns_.find(t.text);
        if (it == fns_.end()) throw ParseError{"undefined function \"" + t.text + "\"" + At(t.pos)};
        auto n = Make(Node::Kind::Call, Tok::End, {});
        n->name = t.text;
        n->fn = it->second;
        Expect(Tok::LParen, "\"(\"");
        if (!Accept(Tok::RParen)) {
          do {
            n->kids.push_back(Ternary());
            Grow(*n, *n->kids.back());
          } while (Accept(Tok::Comma));
          Expect(Tok::RParen, "\")\" or \",\"");
        }
        return n;
      }
      case Tok::LParen: {
        NodePtr n = Ternary();
        Expect(Tok::RParen, "\")\"");
        return n;
      }
      default:
        throw ParseError{"unexpected " + Describe(t) + At(t.pos)};
    }
  }

  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  const Functions& fns_;
};

// A number in its shortest round-trip form ("1.5", "3", "1e+21").
std::string NumberText(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

std::string ValueText(const Value& v) {
  switch (v.index()) {
    case 1:
      return NumberText(std::get<double>(v));
    case 2:
      return std::get<bool>(v) ? "true" : "false";
    case 3:
      return std::get<std::string>(v);
    default:
      return "";
  }
}

[[noreturn]] void Mismatch(Tok op, const Value& a) {
  throw EvalError("operator " + std::string(OpText(op)) + " does not apply to " + std::string(TypeName(a)));
}
[[noreturn]] void Mismatch(Tok op, const Value& a, const Value& b) {
  throw EvalError("operator " + std::string(OpText(op)) + " does not apply to " + std::string(TypeName(a)) + " and " +
                  std::string(TypeName(b)));
}

bool AsBool(Tok op, const Value& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  Mismatch(op, v);
}

Value Eval(const Node& n, const Parameters& params);

Value Binary(const Node& n, const Parameters& params) {
  Tok op = n.op;
  // && and || evaluate the right side only when the left does not decide. Both sides must be
  // booleans, so "1 && true" is a mismatch.
  if (op == Tok::And || op == Tok::Or) {
    bool l = AsBool(op, Eval(*n.kids[0], params));
    if (op == Tok::And && !l) return false;
    if (op == Tok::Or && l) return true;
    return AsBool(op, Eval(*n.kids[1], params));
  }
  Value a = Eval(*n.kids[0], params);
  Value b = Eval(*n.kids[1], params);
  // Equality accepts any two values and never fails, so 1 == "1" is simply false.
  if (op == Tok::Eq || op == Tok::Ne) {
    bool eq = a == b;  // different alternatives are unequal; NaN != NaN
    return op == Tok::Eq ? eq : !eq;
  }
  const double* x = std::get_if<double>(&a);
  const double* y = std::get_if<double>(&b);
  // + on a text and a number, or on two texts, joins their text forms: "a" + 1.5 gives "a1.5". A
  // boolean or none next to a text is refused.
  if (op == Tok::Plus && !(x && y)) {
    if (std::holds_alternative<std::string>(a) || std::holds_alternative<std::string>(b)) {
      if (std::holds_alternative<bool>(a) || std::holds_alternative<bool>(b) ||
          std::holds_alternative<std::monostate>(a) || std::holds_alternative<std::monostate>(b)) {
        Mismatch(op, a, b);
      }
      return ValueText(a) + ValueText(b);
    }
    Mismatch(op, a, b);
  }
  // Ordering works on two numbers or on two texts, and texts are compared byte by byte.
  if (op == Tok::Lt || op == Tok::Le || op == Tok::Gt || op == Tok::Ge) {
    if (x && y) {
      switch (op) {
        case Tok::Lt:
          return *x < *y;
        case Tok::Le:
          return *x <= *y;
        case Tok::Gt:
          return *x > *y;
        default:
          return *x >= *y;
      }
    }
    const std::string* s = std::get_if<std::string>(&a);
    const std::string* t = std::get_if<std::string>(&b);
    if (s && t) {
      int c = s->compare(*t);
      switch (op) {
        case Tok::Lt:
          return c < 0;
        case Tok::Le:
          return c <= 0;
        case Tok::Gt:
          return c > 0;
        default:
          return c >= 0;
      }
    }
    Mismatch(op, a, b);
  }
  if (!(x && y)) Mismatch(op, a, b);
  switch (op) {
    case Tok::Plus:
      return *x + *y;
    case Tok::Minus:
      return *x - *y;
    case Tok::Star:
      return *x * *y;
    case Tok::Slash:
      // Division and % follow floating-point rules and raise no error: 1/0 is infinity and 0/0 is
      // NaN. fmod keeps the dividend's sign, so -7 % 3 is -1.
      return *x / *y;
    case Tok::Percent:
      return std::fmod(*x, *y);
    case Tok::Power:
    case Tok::Caret:
      return std::pow(*x, *y);
    default:
      Mismatch(op, a, b);
  }
}

Value Eval(const Node& n, const Parameters& params) {
  switch (n.kind) {
    case Node::Kind::Literal:
      return n.value;
    case Node::Kind::Param: {
      auto it = params.find(n.name);
      // A missing parameter is an evaluation error, not a parse error, so "[C]" with no C value
      // parses and then fails here.
      if (it == params.end()) throw EvalError("no parameter \"" + n.name + "\" found");
      return it->second;
    }
    case Node::Kind::Call: {
      std::vector<Value> args;
      args.reserve(n.kids.size());
      // All arguments are evaluated before the function runs, so nothing short-circuits inside a
      // call.
      for (const auto& k : n.kids) args.push_back(Eval(*k, params));
      return n.fn(args);
    }
    case Node::Kind::Unary: {
      Value v = Eval(*n.kids[0], params);
      if (n.op == Tok::Not) return !AsBool(n.op, v);
      const double* d = std::get_if<double>(&v);
      if (!d) Mismatch(n.op, v);
      return n.op == Tok::Minus ? -*d : *d;
    }
    case Node::Kind::Binary:
      return Binary(n, params);
    case Node::Kind::Ternary: {
      // The condition must be a boolean, and only the chosen branch is evaluated.
      bool c = AsBool(Tok::Question, Eval(*n.kids[0], params));
      return Eval(*n.kids[c ? 1 : 2], params);
    }
  }
  // Reached only for a kind outside the switch, and yields the empty value.
  return {};
}

}  // namespace

// The second catch turns other standard exceptions raised while lexing or parsing, such as
// allocation failures, into the same empty result.
std::optional<Expression> Expression::Parse(std::string_view text, const Functions& functions, std::string* err) {
  try {
    Parser p(Lex(text), functions);
    Expression e;
    e.root_ = p.Whole();
    return e;
  } catch (const ParseError& e) {
    if (err) *err = e.message;
  } catch (const std::exception& e) {
    if (err) *err = e.what();
  }
  return std::nullopt;
}

bool Expression::Evaluate(const Parameters& params, Value& out, std::string* err) const {
  // An Expression holding no tree reports an error instead of evaluating.
  if (!root_) {
    if (err) *err = "empty expression";
    return false;
  }
  try {
    out = Eval(*root_, params);
    return true;
  } catch (const std::exception& e) {
    if (err) *err = e.what();
  } catch (...) {
    if (err) *err = "function failed";
  }
  return false;
}

namespace {

// Function arguments must be numbers, so a boolean argument as in max([A] > 1, 2) fails with "max
// needs number arguments".
double Number(std::string_view fn, const Value& v) {
  if (const double* d = std::get_if<double>(&v)) return *d;
  throw EvalError(std::string(fn) + " needs number arguments");
}

}  // namespace

const Functions& CalculateFunctions() {
  static const Functions table = {
      {"max",
       [](const std::vector<Value>& a) -> Value {
         if (a.size() != 2) throw EvalError("max must have two args");
         double x = Number("max", a[0]), y = Number("max", a[1]);
         // A NaN argument gives NaN. Equal values are told apart by sign, so max(-0, +0) is +0 and
         // min(-0, +0) is -0.
         if (std::isnan(x) || std::isnan(y)) return std::nan("");
         if (x == y) return std::signbit(x) ? y : x;  // max(-0, +0) is +0
         return x > y ? x : y;
       }},
      {"min",
       [](const std::vector<Value>& a) -> Value {
         if (a.size() != 2) throw EvalError("min must have two args");
         double x = Number("min", a[0]), y = Number("min", a[1]);
         if (std::isnan(x) || std::isnan(y)) return std::nan("");
         if (x == y) return std::signbit(x) ? x : y;  // min(-0, +0) is -0
         return x < y ? x : y;
       }},
      {"abs",
       [](const std::vector<Value>& a) -> Value {
         if (a.size() != 1) throw EvalError("abs must have one arg");
         return std::fabs(Number("abs", a[0]));
       }},
      {"not",
       [](const std::vector<Value>& a) -> Value {
         if (a.size() != 1) throw EvalError("not must have one arg");
         // Truncates toward zero and returns a boolean: not(0.4) and not(-0.9) are true, while
         // not(1.2) is false.
         return std::trunc(Number("not", a[0])) == 0;
       }},
  };
  return table;
}

}  // namespace left::inputs::calculate::expr
