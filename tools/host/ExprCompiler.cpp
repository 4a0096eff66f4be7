/*
 * Turns expression text into op codes for a stack machine and lists finished programs as text.
 * compileExpression checks the limits; a Parser then splits the text into tokens, builds a syntax
 * tree per statement by recursive descent and walks the trees in postorder to append the codes.
 * Emission starts after the whole text has parsed, so a syntax error leaves no partial program.
 * The lexer and grammar methods share one token list, one cursor and one error slot; false or a
 * null tree means that slot is filled. listOpCodes decodes the same encoding, so a change to it
 * belongs in both directions.
 */
#include "ExprCompiler.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

namespace vynctl {

namespace {

// The block's op codes.
namespace op {
constexpr uint8_t END = 0x00;
constexpr uint8_t INPUT_1 = 0x10;  // 0x10..0x1F: push in1..in16
constexpr uint8_t ADD = 0x20;
constexpr uint8_t SUBTRACT = 0x21;
constexpr uint8_t MULTIPLY = 0x22;
constexpr uint8_t DIVIDE = 0x23;
constexpr uint8_t NEGATE = 0x24;
constexpr uint8_t MODULO = 0x25;
constexpr uint8_t ABS = 0x26;
constexpr uint8_t SQRT = 0x27;
constexpr uint8_t POW = 0x28;
constexpr uint8_t SELECT = 0x29;
constexpr uint8_t NOT = 0x30;
constexpr uint8_t EQUAL = 0x31;
constexpr uint8_t NOT_EQUAL = 0x32;
constexpr uint8_t AND = 0x33;
constexpr uint8_t OR = 0x34;
constexpr uint8_t GREATER = 0x35;
constexpr uint8_t GREATER_EQUAL = 0x36;
constexpr uint8_t LESS = 0x37;
constexpr uint8_t LESS_EQUAL = 0x38;
constexpr uint8_t PUSH_U8 = 0x40;
constexpr uint8_t PUSH_I16 = 0x41;
constexpr uint8_t PUSH_I32 = 0x42;
constexpr uint8_t PUSH_F32 = 0x43;
constexpr uint8_t PUSH_F64 = 0x44;
constexpr uint8_t OUTPUT_1 = 0x50;  // 0x50..0x53: pop into out1..out4
}  // namespace op

// Both the parser's range check and the listing use this bound. Input 16 encodes as 0x10 + 15 =
// 0x1F, so a seventeenth input would collide with ADD at 0x20. The error messages spell out in16
// and out4 as plain text and do not follow these constants.
constexpr int INPUTS = 16;
constexpr int OUTPUTS = 4;

// ---- tokens ------------------------------------------------------------

enum class Tok { END, NUMBER, NAME, PUNCT };

struct Token {
  Tok kind = Tok::END;
  int pos = 0;        // 0-based offset of its first byte
  // Empty for END, so comparing the text with a punctuation mark is simply false there and needs
  // no test of the kind first.
  std::string text;   // as written
  double number = 0;  // NUMBER
};

// What a name means.
enum class NameKind { UNKNOWN, INPUT, OUTPUT, FUNCTION };

struct Name {
  NameKind kind = NameKind::UNKNOWN;
  int index = 0;      // INPUT, OUTPUT: 1-based, possibly out of range (0 when unparsable)
  uint8_t opCode = 0; // FUNCTION
  int arity = 0;      // FUNCTION
  // The name in lower case, used in messages where the spelling as written does not matter.
  std::string canonical;
};

// Changes ASCII letters alone, whatever the locale, which is enough because names hold nothing but
// ASCII letters, digits and underscores.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Plain comparisons accept a negative char, as bytes above 0x7F can be, where the ctype functions
// would need a cast first.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }

// "in7" -> 7; 0 when the rest is not a plain decimal number (no sign, no
// leading zero), -1 when it is one but too large to matter.
int numberedSuffix(const std::string& name, size_t prefix) {
  if (name.size() <= prefix) return 0;
  const std::string digits = name.substr(prefix);
  for (char c : digits) {
    if (!isDigit(c)) return 0;
  }
  if (digits[0] == '0') return 0;
  // At most four digits reach stoi, so the largest value is 9999 and the conversion cannot
  // overflow or throw.
  if (digits.size() > 4) return -1;
  return std::stoi(digits);
}

// Decides what a name is without judging its range. "in17" comes back as INPUT with index 17, so
// the caller can say that there is no such input, while "in0", "in01" and "int" stay UNKNOWN.
Name classify(const std::string& text) {
  const std::string n = lower(text);
  Name out;
  out.canonical = n;
  if (n == "abs") return {NameKind::FUNCTION, 0, op::ABS, 1, n};
  if (n == "sqrt") return {NameKind::FUNCTION, 0, op::SQRT, 1, n};
  if (n == "pow") return {NameKind::FUNCTION, 0, op::POW, 2, n};
  if (n.compare(0, 2, "in") == 0) {
    const int i = numberedSuffix(n, 2);
    // A suffix of -1 also counts as an input: "in12345" gives INPUT with index -1, which the
    // caller's range check then refuses.
    if (i != 0) return {NameKind::INPUT, i, 0, 0, n};
  }
  if (n.compare(0, 3, "out") == 0) {
    const int i = numberedSuffix(n, 3);
    if (i != 0) return {NameKind::OUTPUT, i, 0, 0, n};
  }
  return out;
}

// ---- syntax tree ---------------------------------------------------------

struct Node {
  // Selects which of the other fields hold a value. Function calls have no kind of their own: abs
  // and sqrt become UNARY nodes and pow a BINARY one.
  enum Kind { NUMBER, INPUT, UNARY, BINARY, SELECT } kind;
  double number = 0;
  int input = 0;
  uint8_t opCode = 0;
  // Owned operands: UNARY fills a, BINARY fills a and b in written order, SELECT fills condition,
  // true value and false value. NUMBER and INPUT leave all three null.
  std::unique_ptr<Node> a, b, c;
};
using NodePtr = std::unique_ptr<Node>;

NodePtr numberNode(double v) {
  auto n = std::make_unique<Node>();
  n->kind = Node::NUMBER;
  n->number = v;
  return n;
}

// ---- parser --------------------------------------------------------------

class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  // Meant to be called once per Parser, because the tokens, the cursor and the error are not reset
  // between calls.
  bool compile(std::vector<uint8_t>& code, ExprError& error) {
    code.clear();
    if (!lexAll()) return failed(error);
    struct Statement {
      int output;  // 1-based
      NodePtr value;
    };
    std::vector<Statement> statements;
    // Indexed by the 1-based output number, so slot 0 stays unused.
    bool assigned[OUTPUTS + 1] = {};
    int bareAt = -1;  // the position of an expression standing without an output
    while (true) {
      while (peek().text == ";") next();
      if (peek().kind == Tok::END) break;
      const Token& first = peek();
      int output = 1;
      // One token of lookahead tells an assignment from a bare expression. In "out1 == 2" the
      // second token is "==", not "=", so the text is parsed as an expression and the read of out1
      // is refused there.
      if (first.kind == Tok::NAME && peekAt(1).text == "=") {
        const Name name = classify(first.text);
        if (name.kind != NameKind::OUTPUT) {
          return fail(first.pos, "only out1 ... out4 can be assigned, not '" + first.text + "'", error);
        }
        if (name.index < 1 || name.index > OUTPUTS) {
          return fail(first.pos, "there is no output " + first.text + ": the outputs are out1 ... out4", error);
        }
        if (assigned[name.index]) return fail(first.pos, name.canonical + " is assigned twice", error);
        assigned[name.index] = true;
        output = name.index;
        next();
        next();
      } else {
        bareAt = first.pos;
      }
      NodePtr value = expression();
      if (!value) return failed(error);
      // expression() stops at the first token it cannot use. For "in1 2" that is the number 2,
      // which is reported here instead of being dropped.
      if (peek().kind != Tok::END && peek().text != ";") {
        return fail(peek().pos, "expected an operator, ';' or the end, found " + describe(peek()) +
                                    (peek().text == "=" ? " (compare with '==')" : ""),
                    error);
      }
      statements.push_back({output, std::move(value)});
    }
    // Reached for empty text and for text holding nothing but blanks and semicolons. The position
    // is one past the last byte, which becomes column length + 1.
    if (statements.empty()) return fail(static_cast<int>(text_.size()), "expected an expression, found the end", error);
    // This can be judged only after the loop, since a bare expression is valid until a second
    // statement turns up before or after it.
    if (bareAt >= 0 && statements.size() > 1) {
      return fail(bareAt, "expected an assignment such as out2 = ...: only an expression standing alone writes out1",
                  error);
    }
    // Each statement leaves one value on the stack and its output code pops it. For "in1 + 2" the
    // bytes are 10 40 02 20, then 50 for out1, then the closing 00.
    for (const Statement& s : statements) {
      emit(*s.value, code);
      code.push_back(static_cast<uint8_t>(op::OUTPUT_1 + s.output - 1));
    }
    code.push_back(op::END);
    return true;
  }

 private:
  // ---- lexing ----
  bool lexAll() {
    size_t i = 0;
    const size_t n = text_.size();
    while (true) {
      while (i < n && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_[i] == '\r')) ++i;
      Token t;
      t.pos = static_cast<int>(i);
      // The list ends with an END token at the text's length, which gives the parser a position
      // for errors at the end and something to stop on.
      if (i >= n) {
        t.kind = Tok::END;
        tokens_.push_back(t);
        return true;
      }
      const char c = text_[i];
      // A point starts a number only when a digit follows; a lone "." falls through to the
      // punctuation table and is refused as an unexpected character.
      if (isDigit(c) || (c == '.' && i + 1 < n && isDigit(text_[i + 1]))) {
        if (!lexNumber(i, t)) return false;
      } else if (isNameStart(c)) {
        size_t j = i;
        while (j < n && isNameChar(text_[j])) ++j;
        t.kind = Tok::NAME;
        t.text = text_.substr(i, j - i);
        i = j;
      } else {
        // The first match wins, so the two-byte marks have to stand before their one-byte
        // prefixes; otherwise "<=" would be read as "<" and "=".
        static const char* const kPunct[] = {"**", "==", "!=", "<=", ">=", "&&", "||", "+", "-", "*", "/", "%",
                                             "^",  "!",  "<",  ">",  "?",  ":",  "(",  ")", ",", ";", "="};
        const char* found = nullptr;
        for (const char* p : kPunct) {
          const size_t len = std::strlen(p);
          if (text_.compare(i, len, p) == 0) {
            found = p;
            break;
          }
        }
        if (found == nullptr) {
          const unsigned char u = static_cast<unsigned char>(c);
          char shown[16];
          // Bytes outside printable ASCII are shown in hex, so a control character or part of a
          // UTF-8 sequence does not end up raw in the message.
          if (u >= 0x20 && u < 0x7F) {
            std::snprintf(shown, sizeof shown, "'%c'", c);
          } else {
            std::snprintf(shown, sizeof shown, "byte 0x%02x", u);
          }
          return setError(static_cast<int>(i), std::string("unexpected character ") + shown);
        }
        t.kind = Tok::PUNCT;
        t.text = found;
        i += std::strlen(found);
      }
      tokens_.push_back(t);
    }
  }

  // digits ['.' digits] | '.' digits, then [e [+-] digits].
  bool lexNumber(size_t& i, Token& t) {
    const size_t n = text_.size();
    size_t j = i;
    while (j < n && isDigit(text_[j])) ++j;
    if (j < n && text_[j] == '.') {
      ++j;
      while (j < n && isDigit(text_[j])) ++j;
    }
    if (j < n && (text_[j] == 'e' || text_[j] == 'E')) {
      size_t k = j + 1;
      if (k < n && (text_[k] == '+' || text_[k] == '-')) ++k;
      // The error points at the place where a digit is missing: for "1e+" that is offset 3, just
      // past the sign.
      if (k >= n || !isDigit(text_[k])) {
        return setError(static_cast<int>(k), "expected the digits of the exponent of " + text_.substr(i, k - i));
      }
      while (k < n && isDigit(text_[k])) ++k;
      j = k;
    }
    // Takes in the whole run of name characters and points, so "1.2.3" or "2in1" is reported in
    // full instead of splitting into two tokens.
    if (j < n && (isNameChar(text_[j]) || text_[j] == '.')) {
      size_t k = j;
      while (k < n && (isNameChar(text_[k]) || text_[k] == '.')) ++k;
      return setError(static_cast<int>(i), "malformed number " + text_.substr(i, k - i));
    }
    t.kind = Tok::NUMBER;
    t.text = text_.substr(i, j - i);
    double v = 0;
    const auto [end, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
    // from_chars gives the same error for both extremes and leaves v unchanged, so strtod tells
    // them apart: 1e400 becomes infinity and is refused, 1e-400 becomes 0 and is kept.
    if (ec == std::errc::result_out_of_range) {
      // Too small rounds to zero or a subnormal; too large is refused.
      const double approx = std::strtod(t.text.c_str(), nullptr);
      if (std::isinf(approx)) return setError(static_cast<int>(i), "number " + t.text + " is too large for a double");
      v = approx;
    } else if (ec != std::errc() || end != t.text.data() + t.text.size()) {
      return setError(static_cast<int>(i), "malformed number " + t.text);
    }
    t.number = v;
    i = j;
    return true;
  }

  // ---- token access ----
  const Token& peek() const { return tokens_[cursor_]; }
  // Looking past the last token yields END, so callers need no bounds check.
  const Token& peekAt(size_t ahead) const {
    const size_t i = cursor_ + ahead;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
  }
  const Token& next() {
    const Token& t = tokens_[cursor_];
    // The cursor stays on END, which keeps peek() within the list however often next() is called.
    if (t.kind != Tok::END) ++cursor_;
    return t;
  }
  bool accept(const char* punct) {
    if (peek().kind == Tok::PUNCT && peek().text == punct) {
      next();
      return true;
    }
    return false;
  }

  static std::string describe(const Token& t) {
    switch (t.kind) {
      case Tok::END: return "the end";
      case Tok::NUMBER: return "the number " + t.text;
      case Tok::NAME: return "'" + t.text + "'";
      case Tok::PUNCT: return "'" + t.text + "'";
    }
    return "?";
  }

  // ---- errors ----
  bool setError(int pos, const std::string& message) {
    // The first error stays. It comes from the place that failed, and callers that receive null or
    // false just pass that result up.
    if (!hasError_) {
      hasError_ = true;
      errorPos_ = pos;
      errorMessage_ = message;
    }
    return false;
  }
  // Returns null so that a grammar method can report and give up in one statement.
  NodePtr error(int pos, const std::string& message) {
    setError(pos, message);
    return nullptr;
  }
  NodePtr expected(const std::string& what) { return error(peek().pos, "expected " + what + ", found " + describe(peek())); }
  bool failed(ExprError& e) const {
    e.kind = ExprError::SYNTAX;
    e.column = errorPos_ + 1;
    e.message = errorMessage_;
    return false;
  }
  bool fail(int pos, const std::string& message, ExprError& e) {
    setError(pos, message);
    return failed(e);
  }

  // ---- grammar, loosest first ----
  NodePtr expression() { return conditional(); }

  NodePtr conditional() {
    NodePtr cond = binaryLevel(0);
    // Hands back either the failure (null) or a plain expression that no "?" follows.
    if (!cond || !accept("?")) return cond;
    NodePtr whenTrue = conditional();
    if (!whenTrue) return nullptr;
    if (!accept(":")) return expected("':' of the condition ?:");
    // Recursing here groups chains to the right: "in1 ? 1 : in2 ? 2 : 3" becomes in1 ? 1 : (in2 ?
    // 2 : 3).
    NodePtr whenFalse = conditional();
    if (!whenFalse) return nullptr;
    auto n = std::make_unique<Node>();
    n->kind = Node::SELECT;
    n->a = std::move(cond);
    n->b = std::move(whenTrue);
    n->c = std::move(whenFalse);
    return n;
  }

  struct BinaryOp {
    const char* text;
    uint8_t opCode;
  };
  // The binary levels, loosest first; each groups from left to right.
  static constexpr int LEVELS = 6;
  // The order of operators within a level does not matter, because the lexer has already settled
  // whether a token is "<" or "<=".
  static const std::vector<BinaryOp>& level(int i) {
    static const std::vector<BinaryOp> kLevels[LEVELS] = {
        {{"||", op::OR}},
        {{"&&", op::AND}},
        {{"==", op::EQUAL}, {"!=", op::NOT_EQUAL}},
        {{"<=", op::LESS_EQUAL}, {">=", op::GREATER_EQUAL}, {"<", op::LESS}, {">", op::GREATER}},
        {{"+", op::ADD}, {"-", op::SUBTRACT}},
        {{"*", op::MULTIPLY}, {"/", op::DIVIDE}, {"%", op::MODULO}},
    };
    return kLevels[i];
  }

  // Precedence climbing: each level takes its operands from the next tighter one, and past the
  // last level comes unary(). For "1 + 2 * 3" the level of + gets 1, then receives the product 2 *
  // 3 as one right operand.
  NodePtr binaryLevel(int i) {
    if (i == LEVELS) return unary();
    NodePtr left = binaryLevel(i + 1);
    while (left) {
      const BinaryOp* found = nullptr;
      if (peek().kind == Tok::PUNCT) {
        for (const BinaryOp& b : level(i)) {
          if (peek().text == b.text) found = &b;
        }
      }
      if (found == nullptr) break;
      next();
      // Asking for i + 1 leaves a further operator of this level to the loop. "8 - 3 - 2"
      // therefore builds (8 - 3) first and makes it the left side of the second minus.
      NodePtr right = binaryLevel(i + 1);
      if (!right) return nullptr;
      left = binary(found->opCode, std::move(left), std::move(right));
    }
    return left;
  }

  static NodePtr binary(uint8_t opCode, NodePtr a, NodePtr b) {
    auto n = std::make_unique<Node>();
    n->kind = Node::BINARY;
    n->opCode = opCode;
    n->a = std::move(a);
    n->b = std::move(b);
    return n;
  }

  NodePtr unary() {
    if (accept("+")) return unary();
    if (accept("-")) {
      NodePtr operand = unary();
      if (!operand) return nullptr;
      // Folds the sign into the literal, also for "-(5)" and "--5", since parentheses leave no
      // node. In "-2^2" the operand arrives as a POW node, so it gets a NEGATE after the power
      // instead.
      if (operand->kind == Node::NUMBER) {
        operand->number = -operand->number;
        return operand;
      }
      return unaryNode(op::NEGATE, std::move(operand));
    }
    if (accept("!")) {
      NodePtr operand = unary();
      if (!operand) return nullptr;
      return unaryNode(op::NOT, std::move(operand));
    }
    return power();
  }

  static NodePtr unaryNode(uint8_t opCode, NodePtr a) {
    auto n = std::make_unique<Node>();
    n->kind = Node::UNARY;
    n->opCode = opCode;
    n->a = std::move(a);
    return n;
  }

  // base ^ exponent, right to left; the exponent may carry a sign.
  NodePtr power() {
    NodePtr base = primary();
    if (!base) return nullptr;
    if (!accept("^") && !accept("**")) return base;
    // Going through unary() allows "2^-3", and because unary() leads back to power(), a second "^"
    // is taken into the exponent, which makes the grouping run right to left.
    NodePtr exponent = unary();
    if (!exponent) return nullptr;
    return binary(op::POW, std::move(base), std::move(exponent));
  }

  NodePtr primary() {
    // The reference stays valid after next(), because the token list does not change once lexing
    // is done.
    const Token& t = peek();
    if (t.kind == Tok::NUMBER) {
      next();
      return numberNode(t.number);
    }
    if (accept("(")) {
      NodePtr inner = expression();
      if (!inner) return nullptr;
      if (!accept(")")) return expected("')'");
      return inner;
    }
    if (t.kind != Tok::NAME) return expected("an operand (a number, in1 ... in16, abs, sqrt, pow or '(')");
    const Name name = classify(t.text);
    switch (name.kind) {
      case NameKind::INPUT: {
        // The lower bound also catches the -1 that marks a number with too many digits.
        if (name.index < 1 || name.index > INPUTS) {
          return error(t.pos, "there is no input " + t.text + ": the inputs are in1 ... in16");
        }
        next();
        auto n = std::make_unique<Node>();
        n->kind = Node::INPUT;
        n->input = name.index;
        return n;
      }
      case NameKind::OUTPUT:
        return error(t.pos, t.text + " is an output and cannot be read: expressions read in1 ... in16");
      case NameKind::FUNCTION: return call(name);
      case NameKind::UNKNOWN: break;
    }
    return error(t.pos, "unknown name '" + t.text + "': expected a number, in1 ... in16, abs, sqrt, pow or '('");
  }

  // Expects the cursor still on the function's name and steps over it first.
  NodePtr call(const Name& f) {
    next();
    if (!accept("(")) return expected("'(' after " + f.canonical);
    // Two slots cover the largest arity classify() hands out; a function with more arguments needs
    // a longer array and its own kind of node.
    NodePtr args[2];
    for (int i = 0; i < f.arity; ++i) {
      if (i > 0 && !accept(",")) {
        // Tells "pow(2)", where the second argument is absent, from "pow(2 3)", where just the
        // comma is.
        return expected(peek().text == ")" ? "',' and the second argument of " + f.canonical
                                           : "',' between the arguments of " + f.canonical);
      }
      args[i] = expression();
      if (!args[i]) return nullptr;
    }
    if (!accept(")")) {
      return expected(f.arity == 1 ? "')' (" + f.canonical + " takes one argument)"
                                   : "')' (" + f.canonical + " takes two arguments)");
    }
    if (f.arity == 1) return unaryNode(f.opCode, std::move(args[0]));
    // These are the nodes operators produce, so pow(in1, 2) and in1 ^ 2 compile to identical
    // bytes.
    return binary(f.opCode, std::move(args[0]), std::move(args[1]));
  }

  // ---- code ----
  static void emit(const Node& n, std::vector<uint8_t>& code) {
    switch (n.kind) {
      case Node::NUMBER: emitNumber(n.number, code); return;
      case Node::INPUT: code.push_back(static_cast<uint8_t>(op::INPUT_1 + n.input - 1)); return;
      case Node::UNARY:
        emit(*n.a, code);
        code.push_back(n.opCode);
        return;
      case Node::BINARY:
        emit(*n.a, code);
        emit(*n.b, code);
        code.push_back(n.opCode);
        return;
      case Node::SELECT:
        emit(*n.a, code);
        emit(*n.b, code);
        emit(*n.c, code);
        code.push_back(op::SELECT);
        return;
    }
  }

  // Writes the lowest `bytes` bytes of bits, highest first: 256 in two bytes is 01 00.
  static void emitBigEndian(uint64_t bits, int bytes, std::vector<uint8_t>& code) {
    for (int i = bytes - 1; i >= 0; --i) code.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }

  // The shortest literal that gives back exactly v (a negative zero keeps
  // its sign, so it is never an integer).
  static void emitNumber(double v, std::vector<uint8_t>& code) {
    // Comparison alone treats -0.0 as 0, so the sign bit is tested as well. "-0" is then written
    // as the single-precision literal 43 80 00 00 00.
    const bool integral = v == std::trunc(v) && !(v == 0 && std::signbit(v));
    if (integral && v >= 0 && v <= 255) {
      code.push_back(op::PUSH_U8);
      emitBigEndian(static_cast<uint64_t>(v), 1, code);
    } else if (integral && v >= -32768 && v <= 32767) {
      code.push_back(op::PUSH_I16);
      emitBigEndian(static_cast<uint16_t>(static_cast<int16_t>(v)), 2, code);
    } else if (integral && v >= -2147483648.0 && v <= 2147483647.0) {
      code.push_back(op::PUSH_I32);
      emitBigEndian(static_cast<uint32_t>(static_cast<int32_t>(v)), 4, code);
    } else if (static_cast<double>(static_cast<float>(v)) == v) {
      const float f = static_cast<float>(v);
      uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      code.push_back(op::PUSH_F32);
      emitBigEndian(bits, 4, code);
    } else {
      uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      code.push_back(op::PUSH_F64);
      emitBigEndian(bits, 8, code);
    }
  }

  // A reference, not a copy, so the caller's string has to outlive the parser.
  const std::string& text_;
  // Filled by lexAll() before any parsing and left alone afterwards, which the token references
  // held by the grammar methods depend on.
  std::vector<Token> tokens_;
  size_t cursor_ = 0;
  bool hasError_ = false;
  int errorPos_ = 0;
  std::string errorMessage_;
};

// ---- listing ---------------------------------------------------------------

const char* operationName(uint8_t code) {
  switch (code) {
    case op::END: return "end";
    case op::ADD: return "add";
    case op::SUBTRACT: return "subtract";
    case op::MULTIPLY: return "multiply";
    case op::DIVIDE: return "divide";
    case op::NEGATE: return "negate";
    case op::MODULO: return "remainder";
    case op::ABS: return "abs";
    case op::SQRT: return "sqrt";
    case op::POW: return "pow";
    case op::SELECT: return "select (a ? b : c)";
    case op::NOT: return "not";
    case op::EQUAL: return "equal";
    case op::NOT_EQUAL: return "not equal";
    case op::AND: return "and";
    case op::OR: return "or";
    case op::GREATER: return "greater";
    case op::GREATER_EQUAL: return "greater or equal";
    case op::LESS: return "less";
    case op::LESS_EQUAL: return "less or equal";
    default: return nullptr;
  }
}

// Length of the literal that follows a push code; 0 means the code carries none, and the listing
// uses that as its test.
int literalBytes(uint8_t code) {
  switch (code) {
    case op::PUSH_U8: return 1;
    case op::PUSH_I16: return 2;
    case op::PUSH_I32: case op::PUSH_F32: return 4;
    case op::PUSH_F64: return 8;
    default: return 0;
  }
}

// Tries growing precision until the text reads back as v: 12 fails with one digit (1e+01) and
// succeeds with two. Seventeen digits suffice for any finite double; a NaN equals nothing, so it
// leaves the loop with the last text.
std::string numberText(double v) {
  char buf[40];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

}  // namespace

bool compileExpression(const std::string& text, std::vector<uint8_t>& code, ExprError& error) {
  error = ExprError{};
  code.clear();
  // Checked before parsing, which also bounds the parser's recursion: nesting cannot go deeper
  // than the 127 bytes allow.
  if (text.size() > static_cast<size_t>(EXPR_MAX_TEXT_BYTES)) {
    error.kind = ExprError::TOO_LONG;
    error.message = "the expression has " + std::to_string(text.size()) + " characters, more than the " +
                    std::to_string(EXPR_MAX_TEXT_BYTES) + " its block keeps";
    return false;
  }
  // Tested ahead of the parser, so an embedded NUL is the error reported even when an earlier byte
  // is wrong too.
  if (text.find('\0') != std::string::npos) {
    error.kind = ExprError::SYNTAX;
    error.column = static_cast<int>(text.find('\0')) + 1;
    error.message = "unexpected character byte 0x00";
    return false;
  }
  if (!Parser(text).compile(code, error)) {
    code.clear();
    return false;
  }
  // A text within its limit can still compile to too much: 32 times 0.1 joined by "+" is 127
  // bytes, but yields 32 * 9 literal bytes, 31 adds, an output and an end, 321 in all.
  if (code.size() > static_cast<size_t>(EXPR_MAX_OP_CODE_BYTES)) {
    error.kind = ExprError::TOO_LONG;
    error.message = "the expression compiles to " + std::to_string(code.size()) + " bytes of op codes, more than the " +
                    std::to_string(EXPR_MAX_OP_CODE_BYTES) + " its block holds";
    code.clear();
    return false;
  }
  return true;
}

std::string opCodeHex(const std::vector<uint8_t>& code) {
  std::string s;
  // Room for a blank, two hex digits and the terminating NUL.
  char byte[4];
  for (size_t i = 0; i < code.size(); ++i) {
    std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", code[i]);
    s += byte;
  }
  return s;
}

// Decodes from the start, moving on by each instruction's length. It does not stop at an end code,
// so bytes behind one are listed as well, and an unknown byte advances by one.
std::vector<std::string> listOpCodes(const std::vector<uint8_t>& code) {
  std::vector<std::string> lines;
  size_t p = 0;
  while (p < code.size()) {
    const uint8_t c = code[p];
    size_t len = 1;
    std::string what;
    if (c >= op::INPUT_1 && c < op::INPUT_1 + INPUTS) {
      what = "push in" + std::to_string(c - op::INPUT_1 + 1);
    } else if (c >= op::OUTPUT_1 && c < op::OUTPUT_1 + OUTPUTS) {
      what = "out" + std::to_string(c - op::OUTPUT_1 + 1) + " = pop";
    } else if (const int n = literalBytes(c)) {
      // p + n is the index of the literal's last byte. A four-byte push at offset 0 needs five
      // bytes in total; with fewer, the remainder goes on one line and the loop ends.
      if (p + n >= code.size()) {
        what = "push, its literal cut short";
        len = code.size() - p;
      } else {
        uint64_t bits = 0;
        for (int i = 1; i <= n; ++i) bits = bits << 8 | code[p + i];
        double v = 0;
        switch (c) {
          case op::PUSH_U8: v = static_cast<double>(bits); break;
          // Narrowing to 16 bits and then reading them as signed restores the sign: ff fe becomes
          // -2, not 65534.
          case op::PUSH_I16: v = static_cast<int16_t>(static_cast<uint16_t>(bits)); break;
          case op::PUSH_I32: v = static_cast<int32_t>(static_cast<uint32_t>(bits)); break;
          case op::PUSH_F32: {
            const uint32_t b = static_cast<uint32_t>(bits);
            float f;
            std::memcpy(&f, &b, sizeof f);
            v = f;
            break;
          }
          // PUSH_F64 is the one code with a literal that is left, and its eight bytes are the
          // double's own bit pattern.
          default: std::memcpy(&v, &bits, sizeof v); break;
        }
        what = "push " + numberText(v);
        len = static_cast<size_t>(n) + 1;
      }
    } else if (const char* name = operationName(c)) {
      what = name;
    } else {
      what = "not an op code";
    }
    char head[32];
    std::snprintf(head, sizeof head, "%4zu  ", p);
    std::string bytes = opCodeHex(std::vector<uint8_t>(code.begin() + static_cast<long>(p),
                                                       code.begin() + static_cast<long>(p + len)));
    // The longest instruction has nine bytes, which print as 9 * 3 - 1 = 26 characters, so padding
    // to 26 lines up the descriptions.
    if (bytes.size() < 26) bytes.resize(26, ' ');
    lines.push_back(head + bytes + " " + what);
    p += len;
  }
  return lines;
}

}  // namespace vynctl
